#pragma once

#include <QObject>

namespace Instora::ClientIPC {
Q_NAMESPACE

// Error codes shared by the service and the client library, grouped by area in thousands.
enum class ErrorCode : int {
    None = 0,

    ConnectionFailed = 1000,
    ConnectionTimeout = 1001,
    InvalidState = 1002,
    SocketError = 1003,

    UnknownCommand = 2000,
    InvalidArguments = 2001,
    InvalidResponseFormat = 2002,
    InvalidRequestFormat = 2003,
    UnknownResponseType = 2004,

    MissingToken = 3000,

    ElevatedProcessFailed = 4000,

    NoSuchPackage = 5000,
    InvalidMetadata = 5001,
    UnsatisfiedRequirements = 5002,

    HostNotFound = 6000,
    NetworkError = 6001,
    SslVerifyError = 6002,
    ProxyError = 6003,

    InvalidCache = 7000,

    NotEnoughDiskSpace = 8000,
    OperationNotPermitted = 8001,

    InvalidManagedDirectory = 9000,

    UserCancelled = 10000,

    ServiceNotFound = 11000,
    ServiceStartFailed = 11001,
    ServiceStartTimeout = 11002,
    ServiceStopFailed = 11003,

    InternalError = 12000,

    UnknownError = 13000,
};
Q_ENUM_NS(ErrorCode)

// The area an error belongs to; named by whoever builds an error value.
enum class ErrorCategory : int {
    None = 0,
    ServiceConnection = 1,
    ServiceProtocol = 2,
    Authentication = 3,
    Authorization = 4,
    Package = 5,
    Network = 6,
    Cache = 7,
    Filesystem = 8,
    Configuration = 9,
    UserCanceled = 10,
    ServiceLifecycle = 11,
    Service = 12,
    Unknown = 13,
};
Q_ENUM_NS(ErrorCategory)

} // namespace Instora::ClientIPC
