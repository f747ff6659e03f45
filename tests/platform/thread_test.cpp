// The processor count that sizes the thread pools: the processors this process may run
// on, not every processor of the machine.
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <bit>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace platform {
namespace {

// Narrows the process to its first two allowed processors for the object's lifetime;
// Narrowed() is false where that cannot be done (fewer than three processors allowed).
class TwoProcessors {
 public:
  TwoProcessors() {
#ifdef _WIN32
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &saved_, &system)) return;
    DWORD_PTR two = 0;
    for (DWORD_PTR bit = 1, taken = 0; bit != 0 && taken < 2; bit <<= 1) {
      if ((saved_ & bit) == 0) continue;
      two |= bit;
      ++taken;
    }
    narrowed_ = std::popcount(static_cast<unsigned long long>(saved_)) > 2 &&
                ::SetProcessAffinityMask(::GetCurrentProcess(), two);
#else
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0 || CPU_COUNT(&saved_) <= 2) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &two);
      ++taken;
    }
    narrowed_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
#endif
  }
  ~TwoProcessors() {
    if (!narrowed_) return;
#ifdef _WIN32
    ::SetProcessAffinityMask(::GetCurrentProcess(), saved_);
#else
    ::sched_setaffinity(0, sizeof saved_, &saved_);
#endif
  }
  TwoProcessors(const TwoProcessors&) = delete;
  TwoProcessors& operator=(const TwoProcessors&) = delete;
  bool Narrowed() const { return narrowed_; }

 private:
#ifdef _WIN32
  DWORD_PTR saved_ = 0;
#else
  cpu_set_t saved_{};
#endif
  bool narrowed_ = false;
};

TEST(ProcessorCountTest, CountsOnlyTheProcessorsThisProcessMayRunOn) {
  const unsigned all = ProcessorCount();
  ASSERT_GE(all, 1u);
  {
    TwoProcessors two;
    if (!two.Narrowed()) GTEST_SKIP() << "cannot narrow " << all << " processors to two";
    EXPECT_EQ(ProcessorCount(), 2u);
  }
  EXPECT_EQ(ProcessorCount(), all);
}

}  // namespace
}  // namespace platform
