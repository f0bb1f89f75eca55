#include "platform/open_with.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tavo::platform {

Result<void> open_with(std::string_view opener, const std::string& url) {
  // Everything the children touch is prepared before fork: after it, only calls that are
  // safe in the child of a threaded program.
  const std::string program(opener);
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail("SHELL_OPEN: /dev/null cannot be opened");
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return fail("SHELL_OPEN: no pipe");
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(null_fd);
    ::close(ready[0]);
    ::close(ready[1]);
    return fail("SHELL_OPEN: fork failed");
  }
  if (child == 0) {
    // The grandchild runs the opener; this child ends at once, so the program reaps it
    // below and the opener belongs to init when it ends.
    if (::fork() == 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execvp(argv[0], argv);
      const char failed = 1;
      (void)!::write(ready[1], &failed, 1);  // exec failed: tell the program
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(null_fd);
  ::close(ready[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec) or carries one byte on failure.
  char failed = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &failed, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (n == 1) return fail("SHELL_OPEN: " + program + " could not be started");
  return {};
}

}  // namespace tavo::platform
