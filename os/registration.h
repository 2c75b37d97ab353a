// The registration functions of the emulated system libraries, in the order
// start-up calls them.
#pragma once

#include "os/runtime.h"

namespace zorv::os {

void register_coreinit_base(Runtime& r);
void register_coreinit_memory(Runtime& r);
void register_coreinit_time(Runtime& r);
void register_nn_act(Runtime& r);
void register_coreinit_config(Runtime& r);
void register_offline(Runtime& r);
void register_coreinit_fs(Runtime& r);
void register_nn_save(Runtime& r);
void register_coreinit_dynload(Runtime& r);
void register_coreinit_sync(Runtime& r);
void register_coreinit_thread(Runtime& r);
void register_coreinit_misc(Runtime& r);
void register_h264(Runtime& r);
void register_applets(Runtime& r);
// Controller libraries vpad and padscore; defined by host input, which also
// connects the software keyboard to its text entry here.
void register_input(Runtime& r);

}  // namespace zorv::os
