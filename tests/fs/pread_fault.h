// Fault injection for the host reads of the file-system code: test_fs links
// with pread wrapped, and these switches (per thread) make it fail.
#pragma once

namespace zorv::fs::test {

// Every pread first fails once with EINTR before it is carried out.
void set_pread_eintr(bool on);
// After n more preads that succeed, every further pread fails with EIO; a
// negative n switches this off.
void set_pread_fail_after(int n);
// preads seen on this thread since the last call.
int take_pread_calls();

}  // namespace zorv::fs::test
