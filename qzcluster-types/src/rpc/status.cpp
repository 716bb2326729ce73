#include "rpc/status.hpp"

namespace qz::types::rpc {

std::string compressed_content_text(std::string_view encoding) {
  std::string text = "Content is compressed with `";
  text += encoding;
  text += "` which isn't supported";
  return text;
}

}  // namespace qz::types::rpc
