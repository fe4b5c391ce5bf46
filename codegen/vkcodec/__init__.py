"""The Vulkan structure codec generator: the member model and its emitters."""
