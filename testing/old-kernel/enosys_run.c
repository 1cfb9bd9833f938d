/* Runs a program as on a Linux 6.1 kernel (Debian 12's own): every system call added after 6.1
 * answers ENOSYS, for it and everything it starts. Usage: kt-enosys-run program [args...]
 * Root keeps setuid programs working (no no_new_privs); others need no_new_privs to filter. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

/* The first x86-64 system call number 6.1 does not have (cachestat, 6.5). */
#define FIRST_NEWER_THAN_6_1 451

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s program [args...]\n", argv[0]);
    return 2;
  }
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      /* x32 calls carry bit 30; their numbers past it follow the same order. */
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x3fffffff),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_NEWER_THAN_6_1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
  if (geteuid() != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fprintf(stderr, "kt-enosys-run: no_new_privs: %s\n", strerror(errno));
    return 2;
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    fprintf(stderr, "kt-enosys-run: seccomp filter: %s\n", strerror(errno));
    return 2;
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "kt-enosys-run: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
