/*
 * Asks a question on a pair of streams; the console form only supplies standard input and output.
 */
#include "input.hpp"

#include <iostream>

namespace qz::setup {

bool ask_yes_no(std::istream& in, std::ostream& out, std::optional<std::string> hint, const std::string& question) {
  out << '\n';
  if (hint) out << *hint << '\n';
  out << question << " [y/n] " << std::flush;
  std::string answer;
  std::getline(in, answer);  // no input at all leaves `answer` empty
  // Folds ASCII capitals only: "YES" becomes "yes", while "y " keeps its blank and means no.
  for (auto& c : answer)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return answer == "y" || answer == "yes";
}

bool ask_yes_no(std::optional<std::string> hint, const std::string& question) {
  return ask_yes_no(std::cin, std::cout, std::move(hint), question);
}

}  // namespace qz::setup
