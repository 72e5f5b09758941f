// What a hostile user of an installed tree runs while root applies a patch
// to it: it takes that user's identity, then swaps two names with
// renameat2(RENAME_EXCHANGE), each time in one step, so that a name is a
// directory one moment and a link the next.
//
//   ql_name_swapper UID FIRST SECOND          swaps until it is killed
//   ql_name_swapper UID FIRST SECOND WAITFOR  swaps once, as soon as
//                                             WAITFOR exists
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s UID FIRST SECOND [WAITFOR]\n", argv[0]);
    return 2;
  }
  const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
    std::perror("dropping to the user");
    return 2;
  }
  if (argc == 5) {
    struct stat status;
    while (lstat(argv[4], &status) != 0) {
    }
    return renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], RENAME_EXCHANGE) == 0 ? 0 : 1;
  }
  for (;;) renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], RENAME_EXCHANGE);
}
