// Internal to package backupengine: the merge of the attribute maps of a backup run.
#pragma once

#include <map>
#include <string>

namespace holdrim::backupengine {

// A new map with the pairs of a, then those of b (b wins on equal keys).
std::map<std::string, std::string> mergeAttributes(const std::map<std::string, std::string>& a,
                                                   const std::map<std::string, std::string>& b);

}  // namespace holdrim::backupengine
