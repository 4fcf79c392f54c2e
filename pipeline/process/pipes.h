#pragma once
// Writing into a child's pipe without the program being killed when the child has gone.
#include <sys/types.h>

#include <string_view>

namespace kestrimor {

// Writes with SIGPIPE held back for this thread only: a reader that went away gives EPIPE.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size);
// Writes all of `data`, or as much as the reader takes before it goes away.
void WriteAllNoSigpipe(int fd, std::string_view data);

}  // namespace kestrimor
