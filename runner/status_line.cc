#include "runner/status_line.h"

#include <cstdio>
#include <string>
#include <utility>

namespace hook_chain {
namespace {

constexpr auto kShowAfter = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
// Carriage return, then erase to the end of the line: the cursor is back at
// the start of an empty line, whatever the line held.
constexpr const char* kErase = "\r\x1b[K";
constexpr size_t kMaxWidth = 79;

}  // namespace

StatusLine::StatusLine(std::ostream& out, std::mutex& report_lock, size_t total,
                       std::function<std::string()> longest)
    : out_(out),
      report_lock_(report_lock),
      total_(total),
      longest_(std::move(longest)),
      start_(std::chrono::steady_clock::now()),
      redraw_([this] { redraw_loop(); }) {}

StatusLine::~StatusLine() {
  finish();
}

void StatusLine::clear() {
  if (!shown_) return;
  out_ << kErase << std::flush;
  shown_ = false;
}

void StatusLine::update(bool failed) {
  ++done_;
  if (failed) ++failed_;
  if (std::chrono::steady_clock::now() - start_ >= kShowAfter) draw();
}

void StatusLine::finish() {
  {
    std::lock_guard lock(stop_lock_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (redraw_.joinable()) redraw_.join();
  std::lock_guard lock(report_lock_);
  clear();
}

void StatusLine::draw() {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char text[128];
  std::snprintf(text, sizeof text, "%zu/%zu done, %zu failed, %.1f s", done_, total_, failed_,
                elapsed);
  std::string line = text;
  if (longest_) {
    const std::string name = longest_();
    if (!name.empty()) line += "; longest running: " + name;
  }
  // A line that wrapped could not be erased in place: keep it within the
  // narrowest usual terminal (case names are ASCII).
  if (line.size() > kMaxWidth) line.resize(kMaxWidth);
  out_ << kErase << line << std::flush;
  shown_ = true;
}

void StatusLine::redraw_loop() {
  std::unique_lock lock(stop_lock_);
  while (!stop_signal_.wait_for(lock, kRedrawEvery, [this] { return stopping_; })) {
    if (std::chrono::steady_clock::now() - start_ < kShowAfter) continue;
    std::lock_guard report(report_lock_);
    draw();
  }
}

}  // namespace hook_chain
