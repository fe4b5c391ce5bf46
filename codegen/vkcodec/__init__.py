"""Emitters of the Vulkan codec generator (codegen/gen_vk_codec.py), one module per family."""
