/*
 * Fills the host GL function table with static functions that imitate object creation and deletion
 * by bookkeeping alone. install empties the table, resets the records and then stores the fakes;
 * from there GL calls made through the table update one mutex-guarded State. Entry names such as
 * "glGenBuffers" key the records, which tests read through calls, deleted, shaderKinds and live.
 */
#pragma once

// Fake host entries for object creation and deletion, installed in the host GL function table
// for tests that run without a GL context. They hand out host names from 1000 up and count
// every call per entry. The table is process-wide: an executable that uses these must not also
// load the table from a real host.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

namespace nimbrel::test {

class FakeHostGlNames {
public:
    // Installs the fakes (clearing every other entry) and resets the counts.
    static void install() {
        // Clearing has to come before the assignments below, or it would wipe the fakes as well.
        GLDispatch::clearEntries();
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().reset();
        }
        // A GL entry is told only a count and an array, not which kind it serves, so each kind
        // gets its own template instance.
        GLDispatch::glGenBuffers = &gen<kBuffers>;
        GLDispatch::glGenTextures = &gen<kTextures>;
        GLDispatch::glGenRenderbuffers = &gen<kRenderbuffers>;
        GLDispatch::glGenFramebuffers = &gen<kFramebuffers>;
        GLDispatch::glGenSamplers = &gen<kSamplers>;
        GLDispatch::glGenQueries = &gen<kQueries>;
        GLDispatch::glGenVertexArrays = &gen<kVertexArrays>;
        GLDispatch::glGenTransformFeedbacks = &gen<kTransformFeedbacks>;
        GLDispatch::glDeleteBuffers = &del<kBuffers>;
        GLDispatch::glDeleteTextures = &del<kTextures>;
        GLDispatch::glDeleteRenderbuffers = &del<kRenderbuffers>;
        GLDispatch::glDeleteFramebuffers = &del<kFramebuffers>;
        GLDispatch::glDeleteSamplers = &del<kSamplers>;
        GLDispatch::glDeleteQueries = &del<kQueries>;
        GLDispatch::glDeleteVertexArrays = &del<kVertexArrays>;
        GLDispatch::glDeleteTransformFeedbacks = &del<kTransformFeedbacks>;
        GLDispatch::glCreateProgram = &createProgram;
        GLDispatch::glCreateShader = &createShader;
        GLDispatch::glIsProgram = &isProgram;
        GLDispatch::glDeleteProgram = &deleteProgram;
        GLDispatch::glDeleteShader = &deleteShader;
    }
    // Only the table is emptied. The records last until the next install, so they can still be
    // read after this.
    static void uninstall() { GLDispatch::clearEntries(); }

    // Calls made of one entry, by its name ("glGenBuffers", "glDeleteShader", ...).
    static int calls(const std::string& entry) {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto it = state().calls.find(entry);
        // A name with no record gives 0, so a misspelled entry looks the same as one that was not
        // called.
        return it == state().calls.end() ? 0 : it->second;
    }
    // Host names passed to one deletion entry, in call order.
    static std::vector<GLuint> deleted(const std::string& entry) {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().deleted[entry];
    }
    static std::vector<GLenum> shaderKinds() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().shaderKinds;
    }
    // Host objects created and not yet deleted.
    static int live() {
        // Creations minus deletions of non-zero names. Names are not checked against those handed
        // out, so deleting one twice lowers the figure twice.
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().live;
    }

private:
    // The values index kNames, so both lists must keep the same order: kSamplers is 4, and
    // kNames[4] turns "glGen" into "glGenSamplers".
    enum Kind { kBuffers, kTextures, kRenderbuffers, kFramebuffers, kSamplers, kQueries,
                kVertexArrays, kTransformFeedbacks };
    static constexpr const char* kNames[] = {"Buffers", "Textures", "Renderbuffers",
                                             "Framebuffers", "Samplers", "Queries",
                                             "VertexArrays", "TransformFeedbacks"};
    struct State {
        std::mutex mutex;
        GLuint nextName = 1000;
        int live = 0;
        std::map<std::string, int> calls;
        std::map<std::string, std::vector<GLuint>> deleted;
        std::set<GLuint> programs;
        std::vector<GLenum> shaderKinds;
        // Clears field by field because the mutex cannot be reassigned and is held by the caller
        // at this point.
        void reset() {
            nextName = 1000;
            live = 0;
            calls.clear();
            deleted.clear();
            programs.clear();
            shaderKinds.clear();
        }
    };
    static State& state() {
        static State s;
        return s;
    }
    // The caller must already hold the mutex; it is not recursive, so locking here would deadlock.
    // One counter serves all kinds: if a buffer gets 1000, a texture made next gets 1001, so a
    // name mixed up between kinds shows in the records.
    static GLuint newName(const std::string& entry) {
        ++state().calls[entry];
        ++state().live;
        return state().nextName++;
    }
    static void deleteName(const std::string& entry, GLuint name) {
        ++state().calls[entry];
        state().deleted[entry].push_back(name);
        // GL ignores name 0 on deletion, so the live count stays, though the call is counted and
        // the 0 is logged.
        if (name) --state().live;
    }
    template <Kind K>
    static void KHRONOS_APIENTRY gen(GLsizei n, GLuint* names) {
        std::lock_guard<std::mutex> lock(state().mutex);
        // newName runs once per name, so glGenBuffers with n = 3 adds 3 to its count, and n = 0
        // adds nothing.
        for (GLsizei i = 0; i < n; ++i) names[i] = newName(std::string("glGen") + kNames[K]);
    }
    template <Kind K>
    static void KHRONOS_APIENTRY del(GLsizei n, const GLuint* names) {
        std::lock_guard<std::mutex> lock(state().mutex);
        for (GLsizei i = 0; i < n; ++i) deleteName(std::string("glDelete") + kNames[K], names[i]);
    }
    static GLuint KHRONOS_APIENTRY createProgram() {
        std::lock_guard<std::mutex> lock(state().mutex);
        const GLuint name = newName("glCreateProgram");
        // Programs are remembered for isProgram alone; a shader or buffer name gives 0 there.
        state().programs.insert(name);
        return name;
    }
    static GLuint KHRONOS_APIENTRY createShader(GLenum kind) {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Kinds are kept in creation order and stay listed after the shader is deleted.
        state().shaderKinds.push_back(kind);
        return newName("glCreateShader");
    }
    static GLboolean KHRONOS_APIENTRY isProgram(GLuint name) {
        std::lock_guard<std::mutex> lock(state().mutex);
        ++state().calls["glIsProgram"];
        return state().programs.count(name) ? 1 : 0;
    }
    static void KHRONOS_APIENTRY deleteProgram(GLuint name) {
        std::lock_guard<std::mutex> lock(state().mutex);
        // From here isProgram returns 0 for the name. Erasing an unknown name changes nothing, but
        // the deletion is still recorded below.
        state().programs.erase(name);
        deleteName("glDeleteProgram", name);
    }
    static void KHRONOS_APIENTRY deleteShader(GLuint name) {
        std::lock_guard<std::mutex> lock(state().mutex);
        deleteName("glDeleteShader", name);
    }
};

}  // namespace nimbrel::test
