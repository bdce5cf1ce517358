/*
 * Keeps a failure's category, code and message in one record that copies of an Error share, and
 * registers Error and ClientInfo with Qt's meta type system during static initialisation.
 */
#include "client/error.h"

namespace Instora::Client {

class ErrorPrivate : public QSharedData
{
public:
    ClientIPC::ErrorCategory category = ClientIPC::ErrorCategory::None;
    ClientIPC::ErrorCode code = ClientIPC::ErrorCode::None;
    QString message;
};

namespace {
// Meta types are registered once, before the first value can travel through a queued
// signal.
const int s_registered = [] {
    qRegisterMetaType<Error>();
    qRegisterMetaType<ClientInfo>();
    return 0;
}();
} // namespace

Error::Error() : d(new ErrorPrivate) {}

Error::Error(ClientIPC::ErrorCategory category, ClientIPC::ErrorCode code, const QString &message)
    : d(new ErrorPrivate)
{
    d->category = category;
    d->code = code;
    d->message = message;
}

// Defaulted here and not in the header, because QSharedDataPointer needs the complete ErrorPrivate
// to copy and release the record.
Error::Error(const Error &other) = default;
Error::Error(Error &&other) noexcept = default;
Error &Error::operator=(const Error &other) = default;
Error &Error::operator=(Error &&other) noexcept = default;
Error::~Error() = default;

ClientIPC::ErrorCategory Error::category() const
{
    // A moved-from Error has a null d and reads as "no error"; the other two getters keep the same
    // rule.
    return d ? d->category : ClientIPC::ErrorCategory::None;
}

ClientIPC::ErrorCode Error::code() const
{
    return d ? d->code : ClientIPC::ErrorCode::None;
}

QString Error::message() const
{
    return d ? d->message : QString();
}

bool ClientInfo::isComplete() const
{
    return !m_userAgent.isEmpty() && !m_author.isEmpty() && !m_name.isEmpty()
        && !m_version.isEmpty();
}

} // namespace Instora::Client
