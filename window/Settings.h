// The baked-in settings: the scrambled RCDATA resource 64832 of the launcher's own
// executable that ties it to one game server, written there by Stampwright.
//
// Resource content after unscrambling (stored byte i = plain byte i XOR K[i mod 512]):
// items back to back from byte 0, each a 16-bit little-endian count n followed by n
// UTF-16LE code units. Items 1 to 6 are extraText, address, shortcutName, the shortcut
// flag, the extra flag and gamePath; a flag is false only when its text is exactly "0".
// Items 7 to 9 are optional: the addresses that the forum, website and community buttons
// open. A resource without them, or with one that is empty, runs past the end or is not
// an http(s) address, leaves that address empty: the window then hides the button, so
// that no launcher sends its players to pages the admin did not choose. Item 10 is optional too: the
// publisher's minisign public key (its base64 line); when present and not empty, the
// launcher uses only update lists signed with it, and a key that cannot be read makes
// the settings damaged rather than let the launcher run without it. Items 11 and 12 are
// optional as well and count only with a key: the channel whose lists the launcher takes
// (empty: the last folder name of its address) and the earliest signing time it takes,
// in decimal Unix seconds (empty: any); one that is no channel name or no time makes the
// settings damaged too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Units/trust/Signature.h"
#include "platform/format/Resources.h"
#include "platform/Status.h"
#include "platform/Timestamp.h"

// The settings codec is a small library without UI and without the update engine
// (launcher_settings): the launcher reads it, stampwright writes it.
namespace window {

// The settings scramble table, shared by the launcher and Stampwright. Changing any byte
// makes every stamped launcher unreadable.
extern const std::array<uint8_t, 512> K;

inline constexpr uint16_t SettingsResourceId = 64832;

// The unstamped launcher's box names the program an admin runs on this system.
inline constexpr char NoSettingsText[] = "No settings. Please use stampwright";
// A launcher whose appended resources were removed, as `strip` does.
inline constexpr char ResourcesCutOffText[] =
    "The launcher's resources were cut off (strip removes everything appended to a program): it carries "
    "no pictures, font, texts, design or settings. Take an unstripped copy of the launcher and stamp it "
    "again with stampwright; to strip a launcher, strip it before its resources are attached, as "
    "scripts/bundle does.";
inline constexpr char DamagedSettingsText[] =
    "The launcher's settings are damaged. Please stamp the launcher again with stampwright";

// A read position inside the unscrambled bytes.
struct ItemCursor {
  std::span<const uint8_t> bytes;
  size_t position = 0;
};

// Reads one item and advances the cursor past it. The code units are taken as they are
// (a zero unit is part of the text). Fails, leaving the cursor where it was, when the
// count or the text runs past the end.
platform::Result<std::u16string> ReadItem(ItemCursor& cursor);

// XORs every byte with K[i mod 512]; the same call undoes it.
void ScrambleSettings(std::span<uint8_t> bytes);

struct Settings {
  std::u16string extraText;
  std::u16string address;
  std::u16string shortcutName;
  std::u16string gamePath;
  bool skipShortcut = false;
  bool extraFlag = false;
  // The newest update applied, as stored in data.dat (a binary64 bit pattern).
  platform::Timestamp storedTimestamp;
  // The link buttons' addresses; empty when the admin set none (the button is hidden).
  std::u16string forumUrl;
  std::u16string websiteUrl;
  std::u16string communityUrl;
  std::optional<units::PublicKey> publicKey;
  // Empty when none was stamped: the launcher's channel is then its address's.
  std::u16string channel;
  uint64_t signedAfter = 0;  // Unix seconds; 0: any

  Settings() = default;

  // Reads the RCDATA resource resourceId of the given resources. Shows nothing: a missing
  // resource fails with NoSettingsText, a damaged one with DamagedSettingsText, the text
  // of the box the player is shown.
  static platform::Result<Settings> Read(const platform::ResourceArchive& resources, uint16_t resourceId,
                                         double storedTimestamp);

  // Decodes a resource exactly as stored (scrambled). Fails when its items run past its
  // end, it holds fewer than six, or its public key is damaged.
  static platform::Result<Settings> Decode(std::span<const uint8_t> stored, double storedTimestamp);
};

// What Stampwright writes: the items as texts, in item order (six, nine with the link
// addresses, ten with the public key, twelve with the channel and the earliest signing
// time). Returns the scrambled resource bytes; fails for an
// item longer than 65535 code units.
platform::Result<std::vector<uint8_t>> EncodeSettings(const std::vector<std::u16string>& items);

// True for an address that starts with "http://" or "https://" (either case).
bool IsWebAddress(std::u16string_view address);

// A text made fit for one line of a terminal: broken UTF-8 and control characters
// escaped as BoundedText does, then a line feed shown as \n and a tab as \t.
std::string ShownText(std::string_view text);

// One "field: value" line per setting, in item order (the stored timestamp left out):
// texts as UTF-8 through ShownText, flags as true/false, an unset link address as
// "(not set: the button is hidden)", the public key (only when there is one) as its
// base64 line and key ID, followed by the channel and the earliest signing time it
// takes (stamped, or what holds without a stamp).
std::string DescribeSettings(const Settings& settings);

inline constexpr char kUnsetLinkText[] = "(not set: the button is hidden)";
inline constexpr char kNoChannelText[] = "(not stamped: none, the address has no folder name; lists of every channel are taken)";

}  // namespace window
