// The texture records of the share group, kept in step with the host's textures.
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmTextures.h"

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"

using D = GLDispatch;

namespace translator::gles1 {
namespace {

// Finds an existing record and creates nothing. The group can hold data of another kind under the
// key, so the type tag is checked first; without it the downcast could be wrong. No group, no data
// and a foreign type all give null.
TextureData* findTextureData(GLEScmContext* ctx, uint64_t key) {
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return nullptr;
    ObjectData* data = group->getObjectData(NamedObjectType::TEXTURE, key);
    return data && data->getDataType() == TEXTURE_DATA ? static_cast<TextureData*>(data) : nullptr;
}

}  // namespace

// Makes the record on the first request for a name the group already knows. An unknown name gives
// null, so a lookup cannot bring a texture into being.
TextureData* getTextureData(GLEScmContext* ctx, uint64_t localName) {
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return nullptr;
    if (TextureData* found = findTextureData(ctx, localName)) return found;
    if (!group->isObject(NamedObjectType::TEXTURE, localName)) return nullptr;
    auto record = std::make_shared<TextureData>();
    record->resetSaveableTexture();
    // Taken before the move below, which leaves `record` empty.
    TextureData* raw = record.get();
    group->setObjectData(NamedObjectType::TEXTURE, localName, std::move(record));
    return raw;
}

TextureData* getTextureTargetData(GLEScmContext* ctx, GLenum target) {
    // The six faces share one binding and one record, kept under the cube map target.
    if (isCubeMapFaceTarget(target)) target = GL_TEXTURE_CUBE_MAP;
    return getTextureData(ctx, ctx->getTextureLocalName(target, ctx->getBoundTexture(target)));
}

bool bindTexture(GLEScmContext* ctx, GLenum target, GLuint texture) {
    const uint64_t local = ctx->getTextureLocalName(target, texture);
    GLuint hostName = static_cast<GLuint>(local);
    if (const ShareGroupPtr& group = ctx->shareGroup()) {
        hostName = group->getGlobalName(NamedObjectType::TEXTURE, local);
        if (hostName == 0) {
            // A guest may bind a name it never generated. The name is registered as given, then
            // the host name is asked for again.
            group->genName(NamedObjectType::TEXTURE, local, false);
            hostName = group->getGlobalName(NamedObjectType::TEXTURE, local);
        }
        TextureData* rec = getTextureData(ctx, local);
        if (rec) {
            // The first bind settles the texture's target. A later bind to another kind of target
            // is refused here, before the context or the host has changed its binding.
            if (rec->target == 0) rec->setTarget(target);
            if (GLEScontext::textureTargetToIndex(rec->target) !=
                GLEScontext::textureTargetToIndex(target)) {
                return false;
            }
            rec->setGlobalName(hostName);
            if (!rec->everBound) rec->resetSaveableTexture();
            rec->everBound = true;
        }
    }
    ctx->setBoundTexture(target, texture);
    D::glBindTexture(target, hostName);
    return true;
}

}  // namespace translator::gles1
