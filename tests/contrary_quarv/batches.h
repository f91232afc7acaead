// Hand-overs in batches: hook-check hands over at most kBatchRows waiting
// rows and at most kBatchBytes of bodies (always at least one row), and the
// rest wait for the next hook-check, with .has-messages kept raised. The
// stand-in hands over every waiting row, so the rows beyond the batch are
// set aside (delivered = kSetAside) while it runs and put back after.
#pragma once

#include <cstdint>
#include <filesystem>

namespace contrary_quarv {

constexpr int64_t kBatchRows = 7;
constexpr int64_t kBatchBytes = 64 << 10;
// A row set aside: waiting, but not for the stand-in now running.
constexpr int kSetAside = 2;

// Sets aside the waiting rows beyond the first batch in id order.
void set_aside_beyond_batch(const std::filesystem::path& spool_file);

// Puts every set-aside row back to waiting: this run's, and any that a run
// which ended before its own put-back left behind.
void put_back_set_aside(const std::filesystem::path& spool_file);

// Whether rows wait in the spool, set-aside ones among them.
bool rows_wait(const std::filesystem::path& spool_file);

}  // namespace contrary_quarv
