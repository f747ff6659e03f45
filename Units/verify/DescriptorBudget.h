// How many file descriptors verification may hold open, and what a program that runs
// the engine reserves for them at start-up. Plain constants, so that a program's entry
// reserves the table without the verifier.
#pragma once

namespace units {

// Files the verification pool holds open at most, over all its checkers: each checker
// has its share of them as lanes. A process allowed few descriptors (RLIMIT_NOFILE)
// gives the pool a quarter of them, and each checker one file at least.
inline constexpr int kOpenFilesForChecking = 256;

// The descriptor table a program that runs the engine reserves while it has one thread
// (platform::ReserveDescriptorTable): the pool's files and the run's own, with room.
inline constexpr int kDescriptorsToReserve = 2 * kOpenFilesForChecking;

}  // namespace units
