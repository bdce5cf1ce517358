#pragma once

namespace Instora::PrivilegeManager {

// Marks the calling thread as elevated for the scope's lifetime: while the thread's
// elevation depth is above 0 and an elevated session runs, the proxies route its work
// to the privileged server. Scopes nest. A scope must end on the thread that made it.
class ElevationScope
{
public:
    // The elevation state of one thread, carried to another thread, where a scope
    // made from it counts only when the originating thread was elevated.
    class Token
    {
    public:
        Token() = default;
        explicit Token(bool elevated) : m_elevated(elevated) {}
        bool isElevated() const { return m_elevated; }

    private:
        bool m_elevated = false;
    };

    // Makes the thread non-elevated, whatever scopes are open, until it ends; then the
    // depth is exactly what it was. For local bookkeeping inside an elevated run.
    class Suspension
    {
    public:
        Suspension();
        ~Suspension();

    private:
        Suspension(const Suspension &) = delete;
        Suspension &operator=(const Suspension &) = delete;

        int m_savedDepth = 0;
    };

    ElevationScope();
    explicit ElevationScope(const Token &token);
    ~ElevationScope();

    bool isElevated() const { return m_counted; }

    static bool isElevatedForCurrentThread();
    static Token currentToken();

private:
    ElevationScope(const ElevationScope &) = delete;
    ElevationScope &operator=(const ElevationScope &) = delete;

    bool m_counted = false;
};

} // namespace Instora::PrivilegeManager
