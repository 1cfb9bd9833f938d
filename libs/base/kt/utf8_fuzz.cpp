// The UTF-8 helpers against Python's decoder (a co-process running testing/fuzz/utf8_reference.py):
// validity, lossy decoding with one U+FFFD per maximal ill-formed subsequence, and the
// incomplete tail a stream decoder keeps back; plus the cut and trim rules on the same input.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fuzz_check.hpp"
#include "kt/utf8.hpp"

// Handed to posix_spawnp so that the co-process gets this process's environment.
extern char** environ;

namespace {

// The parent's ends of the two pipes, set once by LLVMFuzzerInitialize and used by ask_python()
// for each input.
int to_python = -1, from_python = -1;

// A pipe may take fewer bytes than offered, so the loop goes on from where the last write stopped.
void write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;  // libFuzzer's hang alarm
    KT_FUZZ_CHECK(w > 0);
    c += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_all(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the other side has closed its end; the check stops the run there instead of
    // looping forever.
    KT_FUZZ_CHECK(r > 0);
    c += r;
    n -= static_cast<std::size_t>(r);
  }
}

std::uint32_t be32(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

struct Reference {
  bool valid;
  std::size_t kept;
  std::string lossy;
};

// One request and one reply in strict turn. The request is a four-byte big-endian length and the
// bytes; the reply is a validity byte, the count of bytes kept back, a four-byte big-endian length
// and the lossy text. The reply must be read to its end, or the next input would start in the
// middle of it.
Reference ask_python(std::string_view bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  const unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  write_all(to_python, head, 4);
  write_all(to_python, bytes.data(), bytes.size());
  unsigned char reply[6];
  read_all(from_python, reply, 6);
  // The text is created at its final size so that the next read can fill it in place.
  Reference r{reply[0] == 1, reply[1], std::string(be32(reply + 2), '\0')};
  read_all(from_python, r.lossy.data(), r.lossy.size());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int in[2], out[2];
  KT_FUZZ_CHECK(::pipe(in) == 0 && ::pipe(out) == 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not hold the parent's ends: with its own copy of in[1] open it would never see
  // the end of its input after the fuzzer exits.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string script = KT_FUZZ_DATA_DIR "/utf8_reference.py";
  char python[] = "python3";
  char* argv[] = {python, script.data(), nullptr};
  pid_t pid = 0;
  KT_FUZZ_CHECK(posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ) == 0);
  // The parent then closes the child's ends, so that a co-process that died shows up as an end of
  // file in read_all() and not as a hang.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_python = in[1];
  from_python = out[0];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = kt::fuzz::text(data, size);
  const Reference ref = ask_python(s);

  KT_FUZZ_CHECK(kt::utf8::is_valid(s) == ref.valid);
  const std::string lossy = kt::utf8::from_lossy(s);
  KT_FUZZ_CHECK(lossy == ref.lossy);
  KT_FUZZ_CHECK(kt::utf8::is_valid(lossy));
  KT_FUZZ_CHECK(kt::utf8::incomplete_tail(s) == ref.kept);

  // Cutting valid text keeps the longest prefix that fits and is itself valid.
  if (ref.valid) {
    // The last limit is guarded because size - 1 would wrap round for an empty input.
    for (std::size_t max : {std::size_t{0}, size / 3, size / 2, size > 0 ? size - 1 : 0}) {
      const std::string_view cut = kt::utf8::cut_at_boundary(s, max);
      KT_FUZZ_CHECK(cut.size() <= max && s.starts_with(cut) && kt::utf8::is_valid(cut));
      // The character after the cut must not have fitted. For one three-byte character and a limit
      // of 1 the cut is empty, and 0 + 3 > 1 holds.
      if (cut.size() < s.size()) KT_FUZZ_CHECK(cut.size() + kt::utf8::valid_sequence_length(s, cut.size()) > max);
    }
  }

  // Trimming removes white space only, from the ends only, and leaves none there.
  const std::string_view t = kt::utf8::trim(s);
  // The trimmed view must point into s itself, which makes the pointer difference below the number
  // of bytes removed from the front.
  KT_FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
  KT_FUZZ_CHECK(kt::utf8::white_space_at(t, 0) == 0);
  KT_FUZZ_CHECK(kt::utf8::trim_start(kt::utf8::trim_end(s)) == t);
  KT_FUZZ_CHECK(kt::utf8::is_blank(s) == t.empty());
  // Walks the removed front one character at a time; for a blank input t starts at the end of s,
  // so the whole text is walked.
  for (std::size_t i = 0; i < static_cast<std::size_t>(t.data() - s.data());) {
    const std::size_t w = kt::utf8::white_space_at(s, i);
    KT_FUZZ_CHECK(w > 0);
    i += w;
  }
  return 0;
}
