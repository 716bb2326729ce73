/*
 * Writes messages to the two standard streams, flushing when it switches between them, and ends
 * the process through `exit_with`.
 */
#include "output.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace qz::setup {

void print_line(std::string text) { std::cout << text << '\n'; }

void print_error(std::string text) {
  std::cout << '\n' << std::flush;
  std::cerr << text << '\n';
}

void print_error_hint(std::string cause, std::string message) {
  std::cout << '\n' << std::flush;
  std::cerr << cause << '\n' << std::flush;
  if (!message.empty()) std::cout << '\n' << message << '\n';
}

void fail(const std::string& text, int status) {
  std::cout << '\n' << text << '\n';
  exit_with(status);
}

void exit_with(int status) {
  std::cerr.flush();
  std::cout.flush();
  std::fflush(stderr);
  std::fflush(stdout);
  // `_Exit` need not flush buffers, so the flushes must come before it.
  std::_Exit(status);
}

}  // namespace qz::setup
