// An in-memory folder tree for tests of code above the tree interface. Names
// compare exactly (case-sensitive); listings are in bytewise name order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/tree.h"

namespace zorv::support {

// files: relative path -> contents; their parent folders exist implicitly.
// dirs: further (possibly empty) folders.
std::shared_ptr<zorv::fs::Tree> mem_tree(const std::map<std::string, std::string>& files,
                                         const std::vector<std::string>& dirs = {});

}  // namespace zorv::support
