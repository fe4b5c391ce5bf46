#include "gl-host-common/RenderSettings.h"

#include <atomic>

#include "base/StringFormat.h"

namespace cindra {
namespace {
std::atomic<SelectedRenderer> s_renderer{SELECTED_RENDERER_HOST};
std::atomic<bool> s_phone{false};
std::atomic<int> s_apiLevel{-1};
std::atomic<int> s_glesMajor{2};
std::atomic<int> s_glesMinor{0};
}  // namespace

void setRenderer(SelectedRenderer renderer) { s_renderer.store(renderer); }
SelectedRenderer getRenderer() { return s_renderer.load(); }

void setPemviInfo(bool phone, int apiLevel) {
    s_phone.store(phone);
    s_apiLevel.store(apiLevel);
}

void getPemviInfo(bool* phone, int* apiLevel) {
    if (phone) *phone = s_phone.load();
    if (apiLevel) *apiLevel = s_apiLevel.load();
}

void setGlesVersion(int major, int minor) {
    s_glesMajor.store(major);
    s_glesMinor.store(minor);
}

void getGlesVersion(int* major, int* minor) {
    if (major) *major = s_glesMajor.load();
    if (minor) *minor = s_glesMinor.load();
}

bool hasExtension(const char* list, const char* name) {
    return tavoro::base::hasSpaceSeparatedWord(list, name);
}

}  // namespace cindra
