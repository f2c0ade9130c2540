#pragma once

// The byte streams that messages travel on. A stream is anything with a read or a write
// function: a child's pipes, a socket connection, or bytes in memory. One thread uses a stream at
// a time unless its implementation says otherwise.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::platform {
class PipeEnd;
}

namespace tarvex::pipe {

// Reads up to `size` bytes (`size` > 0) into `data`. 0 means the stream has ended; after that
// every read gives 0 again.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
};

// Writes all `size` bytes, or fails; a failed write may have written part of them.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(const char* data, std::size_t size) = 0;
};

// Bytes held in memory. Its length is known before anything is read, so a request carrying it
// announces a Content-Length instead of being sent in chunks.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> Read(char* data, std::size_t size) override;
  // The bytes not read yet.
  std::size_t Len() const { return bytes_.size() - pos_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

inline constexpr std::size_t kDefaultBufferSize = 4096;

// A read-ahead buffer over another stream. Bytes it has taken from the source and not yet handed
// out stay here: whoever drops the buffer drops them.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(std::shared_ptr<Reader> source,
                          std::size_t capacity = kDefaultBufferSize);
  Result<std::size_t> Read(char* data, std::size_t size) override;
  std::size_t capacity() const { return buf_.size(); }

  // The buffered bytes, reading from the source first when none are left; empty only at the end
  // of the stream. The view stays valid until the next call other than Consume.
  Result<std::string_view> Peek();
  // Marks the first `n` bytes of the last Peek as used.
  void Consume(std::size_t n);

 private:
  std::shared_ptr<Reader> source_;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A write-behind buffer over another stream. Nothing reaches the source before Flush or a full
// buffer. The first failure of the source sticks: every later Write and Flush returns it.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(std::shared_ptr<Writer> sink, std::size_t capacity = kDefaultBufferSize);
  Error Write(const char* data, std::size_t size) override;
  Error Flush();

 private:
  std::shared_ptr<Writer> sink_;
  std::string buf_;
  std::size_t capacity_;
  Error failed_;
};

// Our end of a child's standard output (or any pipe we read). Closing the pipe is the owner's
// business; a pipe closed under a blocked read makes that read fail.
class PipeEndReader final : public Reader {
 public:
  explicit PipeEndReader(std::shared_ptr<platform::PipeEnd> pipe) : pipe_(std::move(pipe)) {}
  Result<std::size_t> Read(char* data, std::size_t size) override;

 private:
  std::shared_ptr<platform::PipeEnd> pipe_;
};

// Our end of a child's standard input. A child that has gone makes writes fail with
// "broken pipe".
class PipeEndWriter final : public Writer {
 public:
  explicit PipeEndWriter(std::shared_ptr<platform::PipeEnd> pipe) : pipe_(std::move(pipe)) {}
  Error Write(const char* data, std::size_t size) override;

 private:
  std::shared_ptr<platform::PipeEnd> pipe_;
};

}  // namespace tarvex::pipe
