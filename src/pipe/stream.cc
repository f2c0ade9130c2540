/*
 * Moves bytes between callers and memory, pipes or another stream, with a buffer on the reading or
 * the writing side. The read buffer is a window from begin_ to end_ over a string of fixed size:
 * Peek refills it only when it is empty, and Consume moves its start. The write buffer gathers
 * small pieces and passes them on in order.
 */
#include "pipe/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/process.h"

namespace tarvex::pipe {

Result<std::size_t> BytesReader::Read(char* data, std::size_t size) {
  std::size_t n = std::min(size, Len());
  std::memcpy(data, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

BufferedReader::BufferedReader(std::shared_ptr<Reader> source, std::size_t capacity)
    : source_(std::move(source)), buf_(std::max<std::size_t>(capacity, 1), '\0') {}

Result<std::string_view> BufferedReader::Peek() {
  if (begin_ == end_) {
    // Emptied before the source is asked, so after a failed read the window is still empty and the
    // next Peek asks again.
    begin_ = end_ = 0;
    auto n = source_->Read(buf_.data(), buf_.size());
    if (!n.ok()) return n.error();
    // A source that claims more than it was given is not trusted with our memory.
    end_ = std::min(*n, buf_.size());
  }
  return std::string_view(buf_.data() + begin_, end_ - begin_);
}

void BufferedReader::Consume(std::size_t n) { begin_ += std::min(n, end_ - begin_); }

Result<std::size_t> BufferedReader::Read(char* data, std::size_t size) {
  // A large read with nothing buffered goes straight to the source: copying through the buffer
  // would gain nothing.
  if (begin_ == end_ && size >= buf_.size()) return source_->Read(data, size);
  auto view = Peek();
  if (!view.ok()) return view.error();
  // Hands out only what is buffered: with 3 bytes left, a read of 10 returns 3.
  std::size_t n = std::min(size, view->size());
  std::memcpy(data, view->data(), n);
  Consume(n);
  return n;
}

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(std::max<std::size_t>(capacity, 1)) {
  buf_.reserve(capacity_);
}

Error BufferedWriter::Write(const char* data, std::size_t size) {
  if (failed_) return failed_;
  if (buf_.size() + size <= capacity_) {
    buf_.append(data, size);
    return {};
  }
  // Older bytes must leave first, or a large write would overtake them in the sink.
  if (Error e = Flush()) return e;
  if (size >= capacity_) {
    failed_ = sink_->Write(data, size);
    return failed_;
  }
  buf_.append(data, size);
  return {};
}

Error BufferedWriter::Flush() {
  if (failed_) return failed_;
  if (buf_.empty()) return {};
  failed_ = sink_->Write(buf_.data(), buf_.size());
  buf_.clear();
  return failed_;
}

Result<std::size_t> PipeEndReader::Read(char* data, std::size_t size) {
  return pipe_->Read(data, size);
}

Error PipeEndWriter::Write(const char* data, std::size_t size) {
  return pipe_->WriteAll(data, size);
}

}  // namespace tarvex::pipe
