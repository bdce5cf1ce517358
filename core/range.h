#pragma once

namespace Instora::Core {

// A span of numbers [start, end); its length is end - start. Built only through the
// named constructors, so that a start/length pair can never be taken for a start/end
// pair or the other way round.
template<typename T> class Range
{
public:
    Range() = default;

    static Range fromStartAndLength(T start, T length) { return Range(start, start + length); }
    static Range fromStartAndEnd(T start, T end) { return Range(start, end); }

    T start() const { return m_start; }
    T end() const { return m_end; }
    T length() const { return m_end - m_start; }

    friend bool operator==(const Range &, const Range &) = default;

private:
    Range(T start, T end) : m_start(start), m_end(end) { }

    T m_start = T();
    T m_end = T();
};

} // namespace Instora::Core
