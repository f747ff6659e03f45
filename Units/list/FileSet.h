// The list's file entries, one per path, in the order FileLess gives. They are held in
// one vector: an entry costs what the File record costs, with no node around it, and the
// run takes the vector over whole instead of copying the entries out.
#pragma once

#include <cstddef>
#include <vector>

#include "Units/list/File.h"

namespace units {

class FileSet {
 public:
  using const_iterator = std::vector<File>::const_iterator;

  FileSet() = default;
  // The entries ordered by FileLess; of paths that differ only in letter case, the one
  // that comes first in `entries` stays. Sorts in place: no second copy of the entries.
  explicit FileSet(std::vector<File> entries);

  // Adds `entry` where FileLess puts it; false (and nothing added) when its path is
  // taken. Linear in the size: for building small sets.
  bool insert(File entry);
  // The entry with the path of `probe`, letter case aside; end() when there is none.
  const_iterator find(const File& probe) const;
  bool contains(const File& probe) const { return find(probe) != end(); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  // The entries in order; the set is left empty.
  std::vector<File> TakeEntries() && { return std::move(entries_); }

 private:
  std::vector<File> entries_;
};

}  // namespace units
