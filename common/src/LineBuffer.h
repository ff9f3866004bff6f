#pragma once
// A text buffer of the calling thread for the log lines it makes, kept
// between lines so that a line costs no allocation; a line made while the
// thread's buffer is in use (a line written from within another's write)
// gets a buffer of its own.
#include <cstddef>
#include <string>

struct LineSlot {
  std::u16string text;
  bool busy = false;
};

class LineBuffer {
 public:
  explicit LineBuffer(LineSlot& slot) : slot_(slot.busy ? nullptr : &slot) {
    if (!slot_) return;
    slot_->busy = true;
    slot_->text.clear();
  }
  ~LineBuffer() {
    if (!slot_) return;
    // A long line's room is not kept.
    if (slot_->text.capacity() > kKeptUnits) std::u16string().swap(slot_->text);
    slot_->busy = false;
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::u16string& text() { return slot_ ? slot_->text : own_; }

 private:
  static constexpr size_t kKeptUnits = 16 * 1024;
  LineSlot* slot_;
  std::u16string own_;
};
