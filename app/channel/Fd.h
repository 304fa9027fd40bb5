#pragma once

namespace mistvane::channel {

// Sole owner of one file descriptor; closes it when dropped.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // Closes the descriptor held now (errors ignored) and takes fd instead.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace mistvane::channel
