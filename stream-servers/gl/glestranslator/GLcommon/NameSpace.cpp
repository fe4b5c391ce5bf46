#include "stream-servers/gl/glestranslator/GLcommon/NameSpace.h"

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"

using tavoro::base::Stream;

NameSpace::NameSpace(NamedObjectType type, GlobalNameSpace* globalNameSpace, Stream* stream,
                     const ObjectDataLoader& loader)
    : m_type(type), m_globalNameSpace(globalNameSpace) {
    if (stream) load(stream, loader);
}

NameSpace::~NameSpace() = default;

void NameSpace::load(Stream* stream, const ObjectDataLoader& loader) {
    uint32_t count = 0;
    if (!readBe32Exactly(stream, &count)) {
        ERR("Name space record of type %d cut short", static_cast<int>(m_type));
        m_loadFailed = true;
        return;
    }
    if (count > kMaxLoadedEntries) {
        ERR("Name space record of type %d claims %u entries, more than %u",
            static_cast<int>(m_type), count, kMaxLoadedEntries);
        m_loadFailed = true;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t raw[8] = {};
        if (!readExactly(stream, raw, sizeof(raw))) {
            ERR("Name space record of type %d cut short at entry %u of %u",
                static_cast<int>(m_type), i, count);
            m_loadFailed = true;
            return;
        }
        uint64_t localName = 0;
        for (uint8_t b : raw) localName = (localName << 8) | b;
        ObjectDataPtr data = loader ? loader(m_type, localName, stream) : nullptr;
        if (!data || data->loadFailed()) {
            ERR("Name space record of type %d: object %llu refused", static_cast<int>(m_type),
                static_cast<unsigned long long>(localName));
            m_loadFailed = true;
            return;
        }
        if (m_type == NamedObjectType::TEXTURE && data->getDataType() == TEXTURE_DATA) {
            auto* texture = static_cast<TextureData*>(data.get());
            const unsigned int savedName = texture->getGlobalName();
            if (savedName == 0) continue;  // no saved image: dropped
            if (m_globalNameSpace) {
                SaveableTexturePtr saveable = m_globalNameSpace->getSaveableTexture(savedName);
                texture->setSaveableTexture(std::move(saveable));
            }
            texture->setGlobalName(0);
        }
        m_objectData[localName] = std::move(data);
    }
}

uint64_t NameSpace::genName(GenNameInfo info, uint64_t localName, bool genLocal) {
    if (genLocal) {
        do {
            localName = ++m_nextName;
        } while (localName == 0 || [&] {
            const NamedObjectPtr* held = m_names.find(localName);
            return held && *held;
        }());
    }
    auto object = std::make_shared<NamedObject>(info, m_globalNameSpace);
    const unsigned int globalName = object->getGlobalName();
    m_names.set(localName, std::move(object));
    m_reverse.set(globalName, localName);
    return localName;
}

unsigned int NameSpace::getGlobalName(uint64_t localName, bool* found) const {
    const NamedObjectPtr* held = m_names.find(localName);
    const bool present = held && *held;
    if (found) *found = present;
    return present ? (*held)->getGlobalName() : 0;
}

uint64_t NameSpace::getLocalName(unsigned int globalName) const {
    const uint64_t* local = m_reverse.find(globalName);
    return local ? *local : 0;
}

NamedObjectPtr NameSpace::getNamedObject(uint64_t localName) const {
    const NamedObjectPtr* held = m_names.find(localName);
    return held ? *held : nullptr;
}

bool NameSpace::isObject(uint64_t localName) const {
    const NamedObjectPtr* held = m_names.find(localName);
    return held && *held;
}

void NameSpace::setGlobalObject(uint64_t localName, NamedObjectPtr object) {
    const unsigned int globalName = object ? object->getGlobalName() : 0;
    NamedObjectPtr* held = m_names.findForChange(localName);
    if (held && *held) {
        m_reverse.remove((*held)->getGlobalName());
        *held = std::move(object);
    } else {
        m_names.set(localName, std::move(object));
    }
    m_reverse.set(globalName, localName);
}

void NameSpace::replaceGlobalObject(uint64_t localName, NamedObjectPtr object) {
    NamedObjectPtr* held = m_names.findForChange(localName);
    if (!held || !*held) return;
    m_reverse.remove((*held)->getGlobalName());
    const unsigned int globalName = object ? object->getGlobalName() : 0;
    *held = std::move(object);
    m_reverse.set(globalName, localName);
}

void NameSpace::deleteName(uint64_t localName) {
    NamedObjectPtr* held = m_names.findForChange(localName);
    if (held && *held) {
        m_reverse.remove((*held)->getGlobalName());
        held->reset();  // deletes the host object when this was its last reference
        m_names.remove(localName);
    }
    m_objectData.erase(localName);
    m_bound.remove(localName);
}

void NameSpace::setObjectData(uint64_t localName, ObjectDataPtr data) {
    m_objectData[localName] = std::move(data);
}

ObjectDataPtr NameSpace::getSharedObjectData(uint64_t localName) const {
    auto it = m_objectData.find(localName);
    return it == m_objectData.end() ? nullptr : it->second;
}

void NameSpace::onSave(Stream* stream) const {
    // Entries whose pointer is empty are names without object data: not written.
    uint32_t count = 0;
    for (const auto& entry : m_objectData) count += entry.second ? 1 : 0;
    stream->writeBe32(count);
    for (const auto& [localName, data] : m_objectData) {
        if (!data) continue;
        stream->writeBe64(localName);
        data->onSave(stream, getGlobalName(localName));
    }
}

void NameSpace::postLoad(const ObjectDataLookup& lookup) {
    for (auto& [localName, data] : m_objectData) {
        if (data) data->postLoad(lookup);
    }
}

void NameSpace::preSave(GlobalNameSpace* globalNameSpace) {
    if (m_type != NamedObjectType::TEXTURE) return;
    touchTextures();
    for (auto& [localName, data] : m_objectData) {
        if (data && data->getDataType() == TEXTURE_DATA) {
            globalNameSpace->preSaveAddTexture(static_cast<TextureData*>(data.get()));
        }
    }
}

void NameSpace::touchTextures() {
    for (auto& [localName, data] : m_objectData) {
        if (!data || data->getDataType() != TEXTURE_DATA || !data->needRestore()) continue;
        auto* texture = static_cast<TextureData*>(data.get());
        SaveableTexturePtr saveable = texture->getSaveableTextureRef();
        if (!saveable) continue;
        NamedObjectPtr object = saveable->getGlobalObject();
        if (!object) {
            // A snapshot whose saved image yields no texture: the name stays without one.
            ERR("fatal: null global texture object in NameSpace::touchTextures");
            continue;
        }
        const unsigned int globalName = object->getGlobalName();
        setGlobalObject(localName, std::move(object));
        texture->setGlobalName(globalName);
        texture->restore(0, GlobalNameLookup());
    }
}

void NameSpace::postLoadRestore(const GlobalNameLookup& lookup) {
    if (m_type == NamedObjectType::TEXTURE) {
        touchTextures();
        return;
    }
    auto restorePass = [&](bool onlyOfType, ObjectDataType wanted) {
        for (auto& [localName, data] : m_objectData) {
            if (!data) continue;
            if (onlyOfType && data->getDataType() != wanted) continue;
            genName(data->getGenNameInfo(), localName, false);
            data->restore(localName, lookup);
        }
    };
    if (m_type == NamedObjectType::SHADER_OR_PROGRAM) {
        restorePass(true, SHADER_DATA);  // shaders first: programs attach them
        restorePass(true, PROGRAM_DATA);
    } else {
        restorePass(false, UNDEFINED_DATA);
    }
}
