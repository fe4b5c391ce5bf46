/*
 * Runs one small compute job through the given function table and returns the words it produced
 * with the name of the first failing step. Setup goes straight down from device to fence, with
 * `ok` carrying success along: once it is false, the later creation steps are skipped and control
 * falls through to the teardown. The binding choice matters just in the middle part, which must
 * leave `set` pointing at the buffer before a round is recorded. The `round` lambda then does the
 * work and can be run twice on the same objects. Memory contents are fetched by the caller's hook,
 * so the scene itself maps nothing.
 */
#pragma once

// A compute scene written against a VulkanDispatch-shaped table, run the same way on the host's
// driver directly and through a guest's encoder and the decoder: a storage buffer bound to a
// compute shader that writes each invocation's gl_GlobalInvocationID.x into its word, dispatched
// once, waited for with a fence, and read back. The buffer reaches the descriptor set in one of
// three ways: a descriptor write, a template update (the sized form where the table has it) or a
// batched commit of the set's allocation and write (where the table has it; elsewhere the set is
// allocated and written as usual).

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"
#include "tests/support/GlobalInvocation_comp.spv.h"
#include "tests/support/VkGuestScene.h"

namespace nimbrel::testing {

// Commit falls back to the plain write when the table lacks either of the two entry points it
// needs.
enum class VkComputeBinding { Write, Template, Commit };

inline constexpr uint32_t kComputeGroups = 4;
inline constexpr uint32_t kComputeGroupSize = 16;   // the shader's local size
// 4 groups of 16 invocations give 64 words, 256 bytes. The group size has to agree with the
// shader, or part of the buffer stays unwritten or the shader runs past it.
inline constexpr uint32_t kComputeWords = kComputeGroups * kComputeGroupSize;

struct VkComputeSeen {
    // "" when every step succeeded, else the first step that did not.
    std::string failure;
    // After a good first round word i holds i, from 0 to 63.
    std::vector<uint32_t> words;
    // With a hook between rounds: what the second round read back.
    std::vector<uint32_t> secondWords;
};

// Reads `size` bytes of the device memory into words once the work is done.
using VkComputeReadBack =
    std::function<bool(VkDevice, VkDeviceMemory, VkDeviceSize, std::vector<uint32_t>&)>;

// With `betweenRounds`, the scene calls it once the first round is read back, then writes the
// set again (a plain write), records the same work into its command buffer again, submits it
// and reads the buffer back into secondWords.
inline VkComputeSeen runVkComputeScene(const zandle_vk::VulkanDispatch& vk,
                                       VkComputeBinding binding, const VkComputeReadBack& read,
                                       const std::function<void()>& betweenRounds = {}) {
    VkComputeSeen seen;
    // Keeps the first failure only, and returns whether this very call succeeded, regardless of
    // earlier ones. The result code is appended as a number, as in "vkCreateBuffer: -2".
    auto step = [&seen](const char* name, VkResult r) {
        if (r != VK_SUCCESS && seen.failure.empty()) {
            seen.failure = std::string(name) + ": " + std::to_string(static_cast<int>(r));
        }
        return r == VK_SUCCESS;
    };
    // Returns false so that it can stand as the right side of an || inside a condition.
    auto fail = [&seen](const char* why) {
        if (seen.failure.empty()) seen.failure = why;
        return false;
    };

    VkSceneDevice bringUp;
    if (const std::string why = bringUpVkSceneDevice(vk, &bringUp, "compute", VK_API_VERSION_1_1);
        !why.empty()) {
        seen.failure = why;
        return seen;
    }
    const VkInstance instance = bringUp.instance;
    const VkPhysicalDevice physical = bringUp.physical;
    const VkDevice device = bringUp.device;
    const VkQueue queue = bringUp.queue;
    VkPhysicalDeviceMemoryProperties memory{};
    vk.vkGetPhysicalDeviceMemoryProperties(physical, &memory);

    // The storage buffer in host-visible memory.
    const VkDeviceSize size = kComputeWords * sizeof(uint32_t);
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = size;
    bufferInfo.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory bufferMemory = VK_NULL_HANDLE;
    bool ok = queue && step("vkCreateBuffer", vk.vkCreateBuffer(device, &bufferInfo, nullptr, &buffer));
    if (ok) {
        VkMemoryRequirements req{};
        vk.vkGetBufferMemoryRequirements(device, buffer, &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        // UINT32_MAX marks "none found"; a real index is below memoryTypeCount.
        alloc.memoryTypeIndex = UINT32_MAX;
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            // Bit i of memoryTypeBits says whether the buffer may live in type i. With bits 0b0110
            // and host-visible types 0 and 2, type 0 is refused by the mask and type 2 is taken.
            if ((req.memoryTypeBits & (1u << i)) &&
                (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
                alloc.memoryTypeIndex = i;
                break;
            }
        }
        // The order matters: the sentinel index must never reach vkAllocateMemory, and binding
        // needs the memory just allocated.
        ok = (alloc.memoryTypeIndex != UINT32_MAX || fail("no host-visible memory")) &&
             step("vkAllocateMemory", vk.vkAllocateMemory(device, &alloc, nullptr, &bufferMemory)) &&
             step("vkBindBufferMemory", vk.vkBindBufferMemory(device, buffer, bufferMemory, 0));
    }

    VkDescriptorSetLayoutBinding layoutBinding{};
    layoutBinding.binding = 0;
    layoutBinding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    layoutBinding.descriptorCount = 1;
    layoutBinding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layoutInfo.bindingCount = 1;
    layoutInfo.pBindings = &layoutBinding;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    ok = ok && step("vkCreateDescriptorSetLayout",
                    vk.vkCreateDescriptorSetLayout(device, &layoutInfo, nullptr, &setLayout));
    // Room for exactly one set with one storage buffer, which is what each of the binding ways
    // takes from it.
    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    ok = ok && step("vkCreateDescriptorPool",
                    vk.vkCreateDescriptorPool(device, &poolInfo, nullptr, &descriptorPool));

    // Copies the buffer handle, so it has to come after the buffer is created. If creation failed
    // it holds a null handle, but then `ok` is false and nothing uses it.
    const VkDescriptorBufferInfo described{buffer, 0, size};
    // dstSet is left null here because the set does not exist yet; the allocating path fills it
    // in, and so does the second round. The commit path passes the set's id beside the write
    // instead.
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &described;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorUpdateTemplate updateTemplate = VK_NULL_HANDLE;
    const bool commits = binding == VkComputeBinding::Commit &&
                         vk.vkCollectDescriptorPoolIdsBRONTEL &&
                         vk.vkQueueCommitDescriptorSetUpdatesBRONTEL;
    if (ok && commits) {
        // The pool's set ids, then one commit that allocates the set and writes it.
        uint32_t ids = 0;
        // Called twice: the first call, with a null array, asks for the count, and the second
        // fills the vector sized from it.
        vk.vkCollectDescriptorPoolIdsBRONTEL(device, descriptorPool, &ids, nullptr);
        std::vector<uint64_t> poolIds(ids);
        if (ids) vk.vkCollectDescriptorPoolIdsBRONTEL(device, descriptorPool, &ids, poolIds.data());
        ok = (ids >= 1 || fail("vkCollectDescriptorPoolIdsBRONTEL: no ids"));
        if (ok) {
            // The collected id itself becomes the set handle, so this path makes no
            // vkAllocateDescriptorSets call.
            set = reinterpret_cast<VkDescriptorSet>(static_cast<uintptr_t>(poolIds[0]));
            // Per-set values for the single set of this commit: an index into the one-element pool
            // array, the request to allocate, and the index of its first write.
            const uint32_t whichPool = 0, allocate = 1, firstWrite = 0;
            vk.vkQueueCommitDescriptorSetUpdatesBRONTEL(queue, 1, &descriptorPool, 1, &setLayout,
                                                        &poolIds[0], &whichPool, &allocate,
                                                        &firstWrite, 1, &write);
        }
    } else if (ok) {
        VkDescriptorSetAllocateInfo allocInfo{};
        allocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocInfo.descriptorPool = descriptorPool;
        allocInfo.descriptorSetCount = 1;
        allocInfo.pSetLayouts = &setLayout;
        ok = step("vkAllocateDescriptorSets", vk.vkAllocateDescriptorSets(device, &allocInfo, &set));
        write.dstSet = set;
        if (ok && binding == VkComputeBinding::Template) {
            VkDescriptorUpdateTemplateEntry entry{};
            entry.dstBinding = 0;
            entry.descriptorCount = 1;
            entry.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            // Offset 0 means the template's data pointer leads straight to a
            // VkDescriptorBufferInfo, which is why `described` itself is passed as the data. The
            // stride would count only with more than one descriptor.
            entry.offset = 0;
            entry.stride = sizeof(VkDescriptorBufferInfo);
            VkDescriptorUpdateTemplateCreateInfo templateInfo{};
            templateInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
            templateInfo.descriptorUpdateEntryCount = 1;
            templateInfo.pDescriptorUpdateEntries = &entry;
            templateInfo.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
            templateInfo.descriptorSetLayout = setLayout;
            ok = step("vkCreateDescriptorUpdateTemplate",
                      vk.vkCreateDescriptorUpdateTemplate(device, &templateInfo, nullptr,
                                                          &updateTemplate));
            if (ok && vk.vkUpdateDescriptorSetWithTemplateSizedBRONTEL) {
                // The counts 0, 1, 0 go with the pointers after them: just the middle kind has an
                // index array and an info array, the other two are null.
                const uint32_t index = 0;
                vk.vkUpdateDescriptorSetWithTemplateSizedBRONTEL(device, set, updateTemplate, 0, 1,
                                                                 0, nullptr, &index, nullptr,
                                                                 nullptr, &described, nullptr);
            } else if (ok) {
                vk.vkUpdateDescriptorSetWithTemplate(device, set, updateTemplate, &described);
            }
        } else if (ok) {
            vk.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
        }
    }

    VkPipelineLayoutCreateInfo pipelineLayoutInfo{};
    pipelineLayoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipelineLayoutInfo.setLayoutCount = 1;
    pipelineLayoutInfo.pSetLayouts = &setLayout;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    ok = ok && step("vkCreatePipelineLayout",
                    vk.vkCreatePipelineLayout(device, &pipelineLayoutInfo, nullptr, &pipelineLayout));
    VkShaderModuleCreateInfo moduleInfo{};
    moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // codeSize is in bytes, not words; sizeof gives that because the shader code is an array here,
    // not a pointer.
    moduleInfo.codeSize = sizeof(GlobalInvocation_comp);
    moduleInfo.pCode = GlobalInvocation_comp;
    VkShaderModule module = VK_NULL_HANDLE;
    ok = ok && step("vkCreateShaderModule",
                    vk.vkCreateShaderModule(device, &moduleInfo, nullptr, &module));
    VkComputePipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = module;
    pipelineInfo.stage.pName = "main";
    pipelineInfo.layout = pipelineLayout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ok = ok && step("vkCreateComputePipelines",
                    vk.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr,
                                                &pipeline));

    VkCommandPoolCreateInfo commandPoolInfo{};
    commandPoolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // A second round begins the same command buffer again, which resets it implicitly; Vulkan
    // allows that only for pools made with this flag.
    commandPoolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    // Command buffers from this pool may be submitted only to queues of family 0, so `queue` has
    // to belong to it.
    commandPoolInfo.queueFamilyIndex = 0;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    ok = ok && step("vkCreateCommandPool",
                    vk.vkCreateCommandPool(device, &commandPoolInfo, nullptr, &commandPool));
    VkCommandBuffer commands = VK_NULL_HANDLE;
    if (ok) {
        VkCommandBufferAllocateInfo allocInfo{};
        allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocInfo.commandPool = commandPool;
        allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocInfo.commandBufferCount = 1;
        ok = step("vkAllocateCommandBuffers",
                  vk.vkAllocateCommandBuffers(device, &allocInfo, &commands));
    }
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    ok = ok && step("vkCreateFence", vk.vkCreateFence(device, &fenceInfo, nullptr, &fence));
    // One round: record, submit, wait, read back.
    auto round = [&](std::vector<uint32_t>& words) {
        // `ok` is captured by reference: a failure in recording skips the submit and the read, and
        // it also stops the second round.
        if (ok) {
            VkCommandBufferBeginInfo begin{};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            ok = step("vkBeginCommandBuffer", vk.vkBeginCommandBuffer(commands, &begin));
        }
        if (ok) {
            vk.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vk.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, 0, 1,
                                       &set, 0, nullptr);
            // 4 x 1 x 1 groups of 16 invocations, so the x ids run from 0 to 63 and each word of
            // the buffer is written once.
            vk.vkCmdDispatch(commands, kComputeGroups, 1, 1);
            // Makes the shader's writes available to host reads. The fence alone tells that the
            // work is done, not that the host can see its results.
            VkMemoryBarrier toHost{};
            toHost.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            toHost.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                    VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr, 0, nullptr);
            ok = step("vkEndCommandBuffer", vk.vkEndCommandBuffer(commands));
        }
        if (ok) {
            VkSubmitInfo submit{};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &commands;
            ok = step("vkQueueSubmit", vk.vkQueueSubmit(queue, 1, &submit, fence)) &&
                 step("vkWaitForFences",
                      vk.vkWaitForFences(device, 1, &fence, VK_TRUE, 30'000'000'000ull));
        }
        if (ok && !read(device, bufferMemory, size, words)) fail("read back");
    };
    round(seen.words);
    if (ok && betweenRounds) {
        betweenRounds();
        // In the commit path this is the first time dstSet is set; on the allocating path it
        // repeats the same value. The set may be updated here because the fence wait ended its use
        // by the first round.
        write.dstSet = set;
        vk.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
        // The first round left the fence signalled, and a fence must be unsignalled when it is
        // submitted again.
        ok = step("vkResetFences", vk.vkResetFences(device, 1, &fence));
        round(seen.secondWords);
    }

    // Handles start out null and are checked one by one, since a failure may have stopped the
    // setup anywhere. The descriptor set and the command buffer have no line of their own: they go
    // with their pools. The device comes after everything made from it, and the instance last.
    if (fence) vk.vkDestroyFence(device, fence, nullptr);
    if (commandPool) vk.vkDestroyCommandPool(device, commandPool, nullptr);
    if (pipeline) vk.vkDestroyPipeline(device, pipeline, nullptr);
    if (module) vk.vkDestroyShaderModule(device, module, nullptr);
    if (pipelineLayout) vk.vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    if (updateTemplate) vk.vkDestroyDescriptorUpdateTemplate(device, updateTemplate, nullptr);
    if (descriptorPool) vk.vkDestroyDescriptorPool(device, descriptorPool, nullptr);
    if (setLayout) vk.vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    if (buffer) vk.vkDestroyBuffer(device, buffer, nullptr);
    if (bufferMemory) vk.vkFreeMemory(device, bufferMemory, nullptr);
    vk.vkDestroyDevice(device, nullptr);
    vk.vkDestroyInstance(instance, nullptr);
    return seen;
}

}  // namespace nimbrel::testing
