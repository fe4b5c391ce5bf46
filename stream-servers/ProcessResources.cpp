#include "stream-servers/ProcessResources.h"

#include "base/Log.h"

void ProcessResourcesTable::add(uint64_t puid) {
    auto [it, inserted] = m_resources.try_emplace(puid);
    if (!inserted) {
        WARN("Failed to create process resource for puid %llu.",
             static_cast<unsigned long long>(puid));
        return;
    }
    it->second = std::make_shared<ProcessResources>();
}

std::shared_ptr<ProcessResources> ProcessResourcesTable::take(uint64_t puid) {
    auto it = m_resources.find(puid);
    if (it == m_resources.end()) {
        WARN("Failed to find process resource for puid %llu.",
             static_cast<unsigned long long>(puid));
        return nullptr;
    }
    std::shared_ptr<ProcessResources> resources = std::move(it->second);
    m_resources.erase(it);
    resources->retired = true;
    return resources;
}

void ProcessResourcesTable::clear() {
    for (auto& [puid, resources] : m_resources) resources->retired = true;
    m_resources.clear();
}

std::shared_ptr<ProcessResources> ProcessResourcesTable::get(uint64_t puid) const {
    auto it = m_resources.find(puid);
    if (it == m_resources.end()) {
        ERR("Failed to find process owned resources for puid %llu.",
            static_cast<unsigned long long>(puid));
        return nullptr;
    }
    return it->second;
}
