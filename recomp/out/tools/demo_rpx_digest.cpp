// Build step of the stand-in: writes the source that holds the expected
// executable digest, the SHA-1 of the demo title's synthetic executable.
#include <cstdio>
#include <fstream>

#include "fs/sha1.h"
#include "tests/support/rpx_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo_rpx_digest <output.cpp>\n");
    return 1;
  }
  std::vector<std::uint8_t> rpx = zorv::support::build_demo_rpx();
  std::string digest = zorv::fs::sha1_hex(rpx.data(), rpx.size());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated at build time: SHA-1 of the demo title's executable.\n"
      << "#include \"recomp/out/expected_digest.h\"\n\n"
      << "namespace zorv::recomp {\nconst char kExpectedRpxSha1[] = \"" << digest << "\";\n}\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "demo_rpx_digest: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
