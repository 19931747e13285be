#include "voicehost/cvhost/host_slots.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace cv::voicehost {
namespace {

// One function per slot, so the line can name it. Called through the
// slot's own type: on x86-64 the arguments are simply not read, and the
// result lands where every slot's caller looks (a void slot ignores it).
template <int N>
unsigned int Unimplemented() noexcept {
  std::fprintf(stderr, "cvhost: the plugin called slot %d of the host table, which cvhost does not implement\n", N);
  std::fflush(stderr);
  return CV_HOST_NOT_IMPLEMENTED;
}

using Slot = unsigned int (*)() noexcept;

template <int... N>
constexpr std::array<Slot, sizeof...(N)> MakeStubs(std::integer_sequence<int, N...>) {
  return {&Unimplemented<N>...};
}

constexpr auto kStubs = MakeStubs(std::make_integer_sequence<int, CV_HOST_SLOT_COUNT>());

}  // namespace

cv_host_functions WithUnimplementedSlots(cv_host_functions table) {
  static_assert(sizeof(Slot) == 8 && sizeof(cv_host_functions) == CV_HOST_SLOT_COUNT * sizeof(Slot));
  std::array<Slot, CV_HOST_SLOT_COUNT> slots;
  std::memcpy(slots.data(), &table, sizeof table);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) slots[i] = kStubs[i];
  }
  std::memcpy(&table, slots.data(), sizeof table);
  return table;
}

}  // namespace cv::voicehost
