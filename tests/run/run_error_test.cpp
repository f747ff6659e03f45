// What a stage's error makes the run show: the box for a file that cannot be written, by
// the kind of failure the system reports; and, for every kind of RunError, the box, the
// standard error display and the status the run shows, and how it ends.
#include "Units/run/RunError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Units/list/File.h"
#include "tests/support/EngineHost.h"
#include "tests/support/StatusTag.h"

namespace units {
namespace {

using test_support::StatusTag;

constexpr char kPermissionDenied[] =
    "PERMISSION DENIED!\n\nThe launcher may not write this file or its folder. Check who owns the game folder and "
    "its permissions.";
constexpr char kReadOnly[] = "READ-ONLY FOLDER!\n\nThe game folder lies on a file system that is mounted read-only.";
constexpr char kDiskFull[] =
    "DISK FULL!\n\nThere is no room left for the game's files (or your disk quota is used up). Free some space and "
    "try again.";
constexpr char kCouldNotUpdate[] = "Could not update files";

// The kind comes first, in plain words, where the errno tells one; the path and the
// system's own words follow, then the detail. The busy file's words are the language's.
TEST(WriteFailureNotice, NamesTheKindOfFailureThePathAndTheSystemsReason) {
  const std::string path = "/games/Brindlemoor/maps/world.pak";
  const std::string inUse = "PLIK W UŻYCIU!";  // the second language's "FILE IN USE!"
  struct Case {
    int errnum;
    std::string kind;  // "" for none
  };
  std::vector<Case> cases = {
      {ETXTBSY, inUse},            {EBUSY, inUse},         {EAGAIN, inUse},    {EACCES, kPermissionDenied},
      {EPERM, kPermissionDenied}, {EROFS, kReadOnly},      {ENOSPC, kDiskFull},
      {EIO, ""},                   {ENOENT, ""},            {EISDIR, ""},        {ENAMETOOLONG, ""},
  };
#ifdef EDQUOT  // a user's quota; MinGW has no such errno
  cases.push_back({EDQUOT, kDiskFull});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.errnum));
    const std::string shown = (c.kind.empty() ? "" : c.kind + "\n\n") + path + ": " + std::strerror(c.errnum);
    const Notice plain = WriteFailureNotice(inUse, path, c.errnum, platform::MbIcon::Error);
    EXPECT_EQ(plain.text, shown);
    EXPECT_EQ(plain.caption, std::to_string(c.errnum));
    EXPECT_EQ(plain.icon, platform::MbIcon::Error);

    const Notice detailed =
        WriteFailureNotice(inUse, path, c.errnum, platform::MbIcon::Warning, "The previous file is kept.");
    EXPECT_EQ(detailed.text, shown + "\nThe previous file is kept.");
    EXPECT_EQ(detailed.caption, std::to_string(c.errnum));
    EXPECT_EQ(detailed.icon, platform::MbIcon::Warning);
  }
}

// A file the run cannot read: its path and the system's reason, then what the run does
// about it after a blank line; the errno is the caption, without an icon.
TEST(FileErrorNotice, NamesThePathTheReasonAndWhatHappensNext) {
  const platform::Error unreadable{"/games/Brindlemoor/readme.txt", EACCES};
  EXPECT_EQ(FileErrorNotice(unreadable).text, std::string("/games/Brindlemoor/readme.txt: ") + std::strerror(EACCES));
  EXPECT_EQ(FileErrorNotice(unreadable, "It is fetched again.").text,
            std::string("/games/Brindlemoor/readme.txt: ") + std::strerror(EACCES) + "\n\nIt is fetched again.");
  EXPECT_EQ(FileErrorNotice(unreadable).caption, "13");
  EXPECT_EQ(FileErrorNotice(unreadable).icon, platform::MbIcon::None);
  // No errno: the context alone, caption "0".
  const Notice bare = FileErrorNotice(platform::Error{"/games/Brindlemoor/data.dat is damaged"});
  EXPECT_EQ(bare.text, "/games/Brindlemoor/data.dat is damaged");
  EXPECT_EQ(bare.caption, "0");
}

std::vector<std::string> BoxLines(const RecordingDesktop& desktop) {
  std::vector<std::string> lines;
  for (const auto& box : desktop.Boxes()) lines.push_back(box.caption + " | " + box.text);
  return lines;
}

// Each kind of error, shown by a run on the window's thread (the test's): the boxes,
// the standard error display, whether "Could not update files" follows, and the end
// the run takes after it.
TEST(RunErrorShown, EachKindShowsItsBoxItsStatusAndEndsItsWay) {
  File entry;
  entry.path = "maps\\world.pak";
  const Notice box{"files.xml is larger than 1 MiB.", "Unable to download...", platform::MbIcon::Error};
  const std::string before = "Checking files, please wait...";
  struct Case {
    const char* name;
    RunError error;
    std::vector<std::string> boxes;
    std::vector<std::string> errors;  // the standard error display
    bool couldNotUpdate;
    RunEnd end;
    bool stopAsked = false;  // the window asked the run to stop first
  } cases[] = {
      {"a box, then the status", RunError::Box(box), {"Unable to download... | files.xml is larger than 1 MiB."},
       {}, true, RunEnd::EndSteps},
      {"a box alone", RunError::BoxOnly(Notice{"Invalid hash: xyz", "Error in XML file!", platform::MbIcon::Error}),
       {"Error in XML file! | Invalid hash: xyz"}, {}, false, RunEnd::EndSteps},
      {"the status alone", RunError::StatusOnly(), {}, {}, true, RunEnd::EndSteps},
      {"a failed transfer of an entry", RunError::TransferFailed(&entry, "HTTP status 503"),
       {"Unable to download... | maps/world.pak\nHTTP status 503"}, {}, true, RunEnd::EndSteps},
      {"a failed transfer of an entry, reason unknown", RunError::TransferFailed(&entry, ""),
       {"Unable to download... | maps/world.pak"}, {}, true, RunEnd::EndSteps},
      {"a failed transfer of no entry", RunError::TransferFailed(nullptr, "Couldn't connect to server"),
       {"Unable to download... | Couldn't connect to server"}, {}, true, RunEnd::EndSteps},
      {"a failed fetch closes the window",
       RunError::TransferFailed(&entry, "HTTP status 404").Closing(),
       {"Unable to download... | maps/world.pak\nHTTP status 404"}, {}, true, RunEnd::Close},
      {"a system error no stage expects", RunError(platform::Error{"cannot write /games/data.dat", ENOSPC}), {},
       {std::string("cannot write /games/data.dat: ") + std::strerror(ENOSPC)}, false, RunEnd::Abandon},
      {"an unexpected error", RunError::Unexpected("std::bad_alloc"), {}, {"std::bad_alloc"}, false,
       RunEnd::Abandon},
      // A stage returns this only once the stop was asked for: the window is going away.
      {"a stop", RunError::Stopped(), {}, {}, false, RunEnd::Abandon, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::EngineHost host;
    std::unique_ptr<TDownloaderThread> run = host.MakeRun("http://127.0.0.1:1/");
    run->Display().ShowPlainStatus(before);
    if (c.stopAsked) run->Terminate();
    run->ShowFailure(c.error);

    EXPECT_EQ(BoxLines(host.desktop), c.boxes);
    EXPECT_EQ(host.desktop.Errors(), c.errors);
    if (c.couldNotUpdate) {
      EXPECT_EQ(host.window.lblStatus.Caption(), kCouldNotUpdate);
      EXPECT_EQ(host.window.lblStatus.Tag(), StatusTag(StatusTextId::CouldNotUpdate));
    } else {
      EXPECT_EQ(host.window.lblStatus.Caption(), before);
    }
    EXPECT_EQ(c.error.end, c.end);
    for (const auto& shown : host.desktop.Boxes()) EXPECT_EQ(shown.icon, platform::MbIcon::Error);
    // The run's own close action is its business after the box, never the box's.
    EXPECT_FALSE(host.desktop.Closed());
  }
}

}  // namespace
}  // namespace units
