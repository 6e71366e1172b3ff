#include "client/pictures/surface_loans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace nolv {
namespace {

using Returned = SurfaceLoans::Returned;

TEST(SurfaceLoans, ALoanTakesOnePictureOfItsOwnSizeAndComesBackWritten) {
  SurfaceLoans loans;
  std::vector<std::uint32_t> surface(4 * 2, 7);
  const std::uint64_t serial = loans.lend(5, surface, 4, 2);
  EXPECT_FALSE(loans.begin_writing(5, 2, 4));  // as many pixels, another shape
  EXPECT_FALSE(loans.begin_writing(5, 4, 3));
  EXPECT_FALSE(loans.begin_writing(6, 4, 2));  // no loan for that window
  {
    auto writing = loans.begin_writing(5, 4, 2);
    ASSERT_TRUE(writing);
    EXPECT_EQ(writing->serial(), serial);
    ASSERT_EQ(writing->bytes().size(), surface.size() * 4);
    std::fill(writing->bytes().begin(), writing->bytes().end(), 0xAB);
    EXPECT_FALSE(loans.begin_writing(5, 4, 2));  // one writer at a time
  }
  EXPECT_FALSE(loans.begin_writing(5, 4, 2));  // and one picture a loan
  EXPECT_EQ(surface[7], 0xABABABABu);
  EXPECT_EQ(loans.take_back(5, serial + 1), Returned::Unused);  // not that loan
  EXPECT_EQ(loans.take_back(5, serial), Returned::Written);
  EXPECT_EQ(loans.take_back(5, serial), Returned::Unused);  // gone
  EXPECT_EQ(loans.loans(), 0u);
}

TEST(SurfaceLoans, AnUnusedLoanComesBackUnusedAndIsNotWrittenAfter) {
  SurfaceLoans loans;
  std::vector<std::uint32_t> surface(6, 7);
  const std::uint64_t serial = loans.lend(5, surface, 3, 2);
  EXPECT_EQ(loans.try_take_back(5, serial), Returned::Unused);
  EXPECT_FALSE(loans.begin_writing(5, 3, 2));
  EXPECT_EQ(surface, std::vector<std::uint32_t>(6, 7));
}

// The event loop must never touch the surface while the decode thread writes into it: taking
// the loan back waits for the picture; the non-waiting form leaves the loan standing instead.
TEST(SurfaceLoans, TakingBackWaitsForThePictureBeingWritten) {
  SurfaceLoans loans;
  std::vector<std::uint32_t> surface(64 * 64, 0);
  const std::uint64_t serial = loans.lend(9, surface, 64, 64);
  std::promise<void> begun;
  std::promise<void> may_finish;
  std::atomic<bool> finished{false};
  std::thread decoder([&] {
    auto writing = loans.begin_writing(9, 64, 64);
    begun.set_value();  // before any check, so that a failure cannot leave the test waiting
    if (!writing) return;
    may_finish.get_future().wait();
    std::fill(writing->bytes().begin(), writing->bytes().end(), 0x11);
    finished = true;
  });
  begun.get_future().wait();
  EXPECT_EQ(loans.try_take_back(9, serial), Returned::Writing);
  EXPECT_EQ(loans.loans(), 1u);  // still lent
  auto taken = std::async(std::launch::async, [&] { return loans.take_back(9, serial); });
  may_finish.set_value();
  EXPECT_EQ(taken.get(), Returned::Written);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(std::all_of(surface.begin(), surface.end(),
                          [](std::uint32_t p) { return p == 0x11111111u; }));
  decoder.join();
}

// While the event loop presents a surface it lends again right after, the loan stands paused: a
// picture that would need fresh memory waits for it and writes into what is lent next; one
// that has a buffer ready does not wait. A pause that ends the loan lets the waiter go empty.
TEST(SurfaceLoans, APausedLoanIsWaitedForUntilLentAgainOrEnded) {
  auto loans = std::make_shared<SurfaceLoans>();
  std::vector<std::uint32_t> before(4, 0);
  std::vector<std::uint32_t> after(4, 0);
  SurfaceLoan held;
  held.lend(loans, 3, before, 2, 2);
  ASSERT_EQ(held.pause(), Returned::Unused);
  EXPECT_TRUE(held.paused());
  EXPECT_FALSE(loans->begin_writing(3, 2, 2));  // a buffer is ready: no wait
  std::promise<void> waiting;
  auto writer = std::async(std::launch::async, [&] {
    waiting.set_value();
    auto writing = loans->begin_writing(3, 2, 2, true);
    if (!writing) return false;
    std::fill(writing->bytes().begin(), writing->bytes().end(), 0x22);
    return true;
  });
  waiting.get_future().wait();
  // Whether or not the writer is waiting yet, the loan it finds is the one lent again.
  held.lend(loans, 3, after, 2, 2);
  EXPECT_FALSE(held.paused());
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(before, std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(after, std::vector<std::uint32_t>(4, 0x22222222u));
  // A written loan ends at the pause: its picture's draw is on its way.
  EXPECT_EQ(held.pause(), Returned::Written);
  EXPECT_EQ(held.serial(), 0u);

  held.lend(loans, 3, before, 2, 2);
  ASSERT_EQ(held.pause(), Returned::Unused);
  auto refused = std::async(std::launch::async,
                            [&] { return loans->begin_writing(3, 2, 2, true).has_value(); });
  EXPECT_EQ(held.take_back(), Returned::Unused);
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(loans->loans(), 0u);

  // A loan reserved while the surface's memory is made ready is waited for the same way.
  held.reserve(loans, 3);
  EXPECT_TRUE(held.paused());
  auto reserved = std::async(std::launch::async, [&] {
    auto writing = loans->begin_writing(3, 2, 2, true);
    return writing ? writing->bytes().data() : nullptr;
  });
  held.lend(loans, 3, before, 2, 2);
  EXPECT_EQ(reserved.get(), reinterpret_cast<std::uint8_t*>(before.data()));
}

TEST(SurfaceLoans, AWindowsLoanIsTakenBackWhenItsHolderGoes) {
  auto loans = std::make_shared<SurfaceLoans>();
  std::vector<std::uint32_t> surface(4, 0);
  {
    SurfaceLoan held;
    held.lend(loans, 3, surface, 2, 2);
    EXPECT_NE(held.serial(), 0u);
    SurfaceLoan moved(std::move(held));
    EXPECT_EQ(held.serial(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(loans->loans(), 1u);
    // Lending again replaces the loan.
    moved.lend(loans, 3, surface, 2, 2);
    EXPECT_EQ(loans->loans(), 1u);
  }
  EXPECT_EQ(loans->loans(), 0u);
}

TEST(LentPicture, OnlyAWholeWindowPictureOfTheDrawsSizeGoesIntoTheLoan) {
  SurfaceLoans loans;
  std::vector<std::uint32_t> surface(4 * 2, 0);
  const std::uint64_t serial = loans.lend(5, surface, 4, 2);
  {
    LentPicture partial(&loans, 5, 4, 2, false, false);
    EXPECT_TRUE(partial.memory(4, 2).empty());
    EXPECT_EQ(partial.finish(), 0u);
  }
  {
    // The decoder's picture is not the draw's size: it keeps a buffer of its own.
    LentPicture other(&loans, 5, 4, 2, true, false);
    EXPECT_TRUE(other.memory(4, 4).empty());
    EXPECT_TRUE(other.memory(4, 2).empty());  // one try only
    EXPECT_EQ(other.finish(), 0u);
  }
  LentPicture whole(&loans, 5, 4, 2, true, false);
  const std::span<std::uint8_t> first = whole.memory(4, 2);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(whole.memory(4, 2).data(), first.data());  // a later frame of the draw: same place
  EXPECT_EQ(loans.try_take_back(5, serial), Returned::Writing);
  EXPECT_EQ(whole.finish(), serial);
  EXPECT_EQ(loans.try_take_back(5, serial), Returned::Written);
}

}  // namespace
}  // namespace nolv
