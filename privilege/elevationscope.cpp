/*
 * Counts open elevations per thread: scopes raise the depth and lower it again, a suspension
 * zeroes and then restores it, and tokens carry only whether it was above zero.
 */
#include "privilege/elevationscope.h"

namespace Instora::PrivilegeManager {

namespace {
thread_local int t_depth = 0;
} // namespace

ElevationScope::ElevationScope()
    : m_counted(true)
{
    ++t_depth;
}

ElevationScope::ElevationScope(const Token &token)
    : m_counted(token.isElevated())
{
    if (m_counted)
        ++t_depth;
}

ElevationScope::~ElevationScope()
{
    // A scope made from a non-elevated token never raised the depth, so it must not lower it.
    if (m_counted)
        --t_depth;
}

bool ElevationScope::isElevatedForCurrentThread()
{
    return t_depth > 0;
}

ElevationScope::Token ElevationScope::currentToken()
{
    return Token(isElevatedForCurrentThread());
}

ElevationScope::Suspension::Suspension()
    : m_savedDepth(t_depth)
{
    t_depth = 0;
}

ElevationScope::Suspension::~Suspension()
{
    t_depth = m_savedDepth;
}

} // namespace Instora::PrivilegeManager
