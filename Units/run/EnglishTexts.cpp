#include "Units/run/EnglishTexts.h"

namespace units {

std::vector<std::string> EnglishTexts() {
  return {
      "CALADEA|Caladea",  // the embedded serif; the string-table resource holds the same line
      "Checking files, please wait...",
      "Checking ",
      "Could not update files",
      "Downloading ",
      "Extracting ",
      "Download complete, You may start the game",
      "All files are up to date, You may start the game",
      "Downloading updates list",
      "Update Failed",
      "Loading...",
      "File Progress",
      "Total Progress",
      "Login",
      "Password",
      "Remember me",
      "FILE IN USE!\n\nYour game is running or file is being used by a different application. Please close "
      "the game first and try again!",
      "Path is case-sensitive - try to correct it.",
  };
}

}  // namespace units
