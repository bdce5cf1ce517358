/*
 * Defines the command words that name a remote file engine's operations on the channel. The client
 * sends a word followed by its arguments and reads the reply for that same word, so both processes
 * must be built with identical spellings. Several constants share their names with types of Qt's
 * engine class, such as FileName and FileFlags, so code inside an engine has to reach them through
 * the namespace.
 */
#pragma once

#include <QLatin1StringView>

// The words of the remote type "QAbstractFileEngine", shared by the service's engine and
// the privileged server's handler: the type name, then one word per engine operation.
namespace Instora::Service::FileEngineProtocol {

// Sent when the remote object is created, to choose what the server builds; it is not an
// operation.
inline constexpr QLatin1StringView QAbstractFileEngine("QAbstractFileEngine");

// Followed by the open mode as an int; the reply is a bool.
inline constexpr QLatin1StringView Open("QAbstractFileEngine::open");
inline constexpr QLatin1StringView Close("QAbstractFileEngine::close");
inline constexpr QLatin1StringView Flush("QAbstractFileEngine::flush");
inline constexpr QLatin1StringView SyncToDisk("QAbstractFileEngine::syncToDisk");
inline constexpr QLatin1StringView Size("QAbstractFileEngine::size");
inline constexpr QLatin1StringView Pos("QAbstractFileEngine::pos");
inline constexpr QLatin1StringView Seek("QAbstractFileEngine::seek");
inline constexpr QLatin1StringView IsSequential("QAbstractFileEngine::isSequential");
inline constexpr QLatin1StringView Remove("QAbstractFileEngine::remove");
inline constexpr QLatin1StringView Copy("QAbstractFileEngine::copy");
inline constexpr QLatin1StringView Rename("QAbstractFileEngine::rename");
inline constexpr QLatin1StringView RenameOverwrite("QAbstractFileEngine::renameOverwrite");
inline constexpr QLatin1StringView Link("QAbstractFileEngine::link");
// Followed by the directory name, the flag for parent directories and the permissions as a uint,
// in that order.
inline constexpr QLatin1StringView Mkdir("QAbstractFileEngine::mkdir");
inline constexpr QLatin1StringView Rmdir("QAbstractFileEngine::rmdir");
inline constexpr QLatin1StringView SetSize("QAbstractFileEngine::setSize");
inline constexpr QLatin1StringView CaseSensitive("QAbstractFileEngine::caseSensitive");
inline constexpr QLatin1StringView IsRelativePath("QAbstractFileEngine::isRelativePath");
inline constexpr QLatin1StringView EntryList("QAbstractFileEngine::entryList");
// Carries QDir::Filters: the iterator's listing (the engine's beginEntryList).
inline constexpr QLatin1StringView EntryListIteratorFlags("QAbstractFileEngine::entryList:IteratorFlags");
inline constexpr QLatin1StringView FileFlags("QAbstractFileEngine::fileFlags");
inline constexpr QLatin1StringView SetPermissions("QAbstractFileEngine::setPermissions");
inline constexpr QLatin1StringView FileName("QAbstractFileEngine::fileName");
inline constexpr QLatin1StringView OwnerId("QAbstractFileEngine::ownerId");
inline constexpr QLatin1StringView Owner("QAbstractFileEngine::owner");
inline constexpr QLatin1StringView FileTime("QAbstractFileEngine::fileTime");
// Answered by the default reply and not by a value, so failure to set a name is not reported as a
// result.
inline constexpr QLatin1StringView SetFileName("QAbstractFileEngine::setFileName");
inline constexpr QLatin1StringView Handle("QAbstractFileEngine::handle");
// Followed by the wanted length; the reply pairs a count, negative on failure, with the bytes.
inline constexpr QLatin1StringView Read("QAbstractFileEngine::read");
inline constexpr QLatin1StringView ReadLine("QAbstractFileEngine::readLine");
// Followed by the bytes; the reply is the count taken, negative on failure.
inline constexpr QLatin1StringView Write("QAbstractFileEngine::write");
inline constexpr QLatin1StringView AtEnd("QAbstractFileEngine::atEnd");
// Asked together with ErrorString after a failed operation, before another command can change the
// server engine's error.
inline constexpr QLatin1StringView Error("QAbstractFileEngine::error");
inline constexpr QLatin1StringView ErrorString("QAbstractFileEngine::errorString");
inline constexpr QLatin1StringView SupportsExtension("QAbstractFileEngine::supportsExtension");
inline constexpr QLatin1StringView Extension("QAbstractFileEngine::extension");

// mkdir's permissions when the caller gave none.
inline constexpr uint NoPermissions = 0xFFFFFFFFu;

} // namespace Instora::Service::FileEngineProtocol
