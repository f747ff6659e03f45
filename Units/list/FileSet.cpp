#include "Units/list/FileSet.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

namespace units {
namespace {

bool SamePath(const File& a, const File& b) { return !FileLess()(a, b) && !FileLess()(b, a); }

// Moves entries[order[i]] to position i for every i, following the permutation's
// cycles, so that only one entry is ever held aside.
void Permute(std::vector<File>& entries, std::vector<uint32_t>& order) {
  for (size_t start = 0; start < entries.size(); ++start) {
    if (order[start] == start) continue;
    File held = std::move(entries[start]);
    size_t at = start;
    while (order[at] != start) {
      const size_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = static_cast<uint32_t>(at);
      at = from;
    }
    entries[at] = std::move(held);
    order[at] = static_cast<uint32_t>(at);
  }
}

}  // namespace

FileSet::FileSet(std::vector<File> entries) : entries_(std::move(entries)) {
  const FileLess less;
  // A list written in order (as publish writes it) needs no sorting.
  const bool ordered = std::adjacent_find(entries_.begin(), entries_.end(), [&](const File& a, const File& b) {
                         return !less(a, b);
                       }) == entries_.end();
  if (ordered) return;
  // Sorted through indexes, with the listed position deciding between equal paths: the
  // entries themselves move once, and no buffer of entries is needed beside them.
  std::vector<uint32_t> order(entries_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (less(entries_[a], entries_[b])) return true;
    if (less(entries_[b], entries_[a])) return false;
    return a < b;
  });
  Permute(entries_, order);
  entries_.erase(std::unique(entries_.begin(), entries_.end(), SamePath), entries_.end());
}

bool FileSet::insert(File entry) {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry, FileLess());
  if (at != entries_.end() && SamePath(*at, entry)) return false;
  entries_.insert(at, std::move(entry));
  return true;
}

FileSet::const_iterator FileSet::find(const File& probe) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), probe, FileLess());
  return at != entries_.end() && SamePath(*at, probe) ? at : entries_.end();
}

}  // namespace units
