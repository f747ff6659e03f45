// The texts of the engine's boxes and errors. The wording of each is the one players and
// admins know, and tests check it: do not change it.
#pragma once

namespace units::messages {

// Captions.
inline constexpr char kUnableToDownload[] = "Unable to download...";
inline constexpr char kListError[] = "Error in XML file!";
inline constexpr char kError[] = "Error";
inline constexpr char kWarning[] = "Warning";
inline constexpr char kDecodeErrorCaption[] = "BZ_Error: ";  // followed by libbzip2's code

// A launcher whose address was never stamped, or stamped without its final "/".
inline constexpr char kAddressWithoutSlash[] = "Address is not ending with \"/\"! (Did you use Stampwright?)";

// The update list.
inline constexpr char kListHasTimestampElement[] = "Invalid XML (contains <timestamp />)!";
inline constexpr char kInvalidPath[] = "Invalid path: \"";      // the path and a closing quote follow
// After kInvalidPath and the path: another entry's path, and a closing quote, follow.
inline constexpr char kSameFileAs[] = "\" names the same file as \"";
inline constexpr char kInvalidHash[] = "Invalid hash: ";        // the digest text follows
inline constexpr char kInvalidSha256[] = "Invalid sha256: ";    // the digest text follows
inline constexpr char kInvalidIndexSha256[] = "Invalid index-sha256: ";  // the digest text follows
inline constexpr char kTooLong[] = "Too long: \"";              // the text and a closing quote follow

// Files as they arrive.
inline constexpr char kHashesMismatch[] = "Hashes mismatch!";
inline constexpr char kLargerThanListed[] = "File larger than listed (";  // the size and " bytes)!" follow
// A write of decoded bytes failed: the count of bytes that could not be written follows.
inline constexpr char kWriteFailed[] = "n = 0, sizeof(buffer) - strm.avail_out = ";
// The decompressor could not be started again for the next stream of a file: the
// standard error display shows this code.
inline constexpr char kDecoderRestartFailed[] = "309";
// A file or folder the run cannot create, write or put in place, by the system's reason
// (a busy file gets the language's "FILE IN USE!" text). The file and the system's own
// words follow.
inline constexpr char kPermissionDenied[] =
    "PERMISSION DENIED!\n\nThe launcher may not write this file or its folder. Check who owns the game folder and "
    "its permissions.";
inline constexpr char kReadOnlyFileSystem[] =
    "READ-ONLY FOLDER!\n\nThe game folder lies on a file system that is mounted read-only.";
inline constexpr char kDiskFull[] =
    "DISK FULL!\n\nThere is no room left for the game's files (or your disk quota is used up). Free some space and "
    "try again.";
// A game file the check cannot read (its path and the system's reason come first).
inline constexpr char kUnreadableFetchedAgain[] =
    "The launcher cannot read this game file, so it downloads it again. If the download fails too, check who owns "
    "the game folder and its permissions.";
// The launcher cannot read its own program file (its path and the system's reason come
// first).
inline constexpr char kOwnFileUnreadable[] =
    "The launcher cannot read its own program file, so it does not replace itself this time; the game is updated "
    "all the same.";
// Why a transfer failed when libcurl does not say.
inline constexpr char kTransferNotStarted[] = "libcurl cannot start a transfer";
inline constexpr char kReplyNotCompressed[] = "The server's reply is not a compressed file: ";  // its start follows
inline constexpr char kReplyCut[] = "The server's reply ended before the file did.";
// The game's folder could not be made before the fetch (Polish, as it always was: "not
// created for run_custom").
inline constexpr char kGameFolderNotCreated[] = "Nie utworzono dla run_custom";

// Batches.
inline constexpr char kMissingReply[] = "Missing";  // download.php's answer for a file it lacks
inline constexpr char kHttpStatusReply[] = "The server answered with HTTP status ";
inline constexpr char kNotEnoughSpace[] = "Not enough free space: ";

// An error of no known kind ended the run.
inline constexpr char kUnknownError[] = "Unknown error";

}  // namespace units::messages
