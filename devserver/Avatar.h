// Small generated agent pictures, so the demo needs no binary files.
#pragma once

#include <cstddef>
#include <string>

namespace devserver {

// A 64x64 RGB PNG: a head-and-shoulders figure on a background whose colour depends on index.
std::string avatarPng(std::size_t index);

} // namespace devserver
