#pragma once

// Renders the layers of a guest compose request into a target image. Each back-end supplies its
// own form; the frame buffer's post worker lends it the images.

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "stream-servers/BorrowedImage.h"
#include "stream-servers/ComposeLayer.h"

namespace nimbrel {

class Compositor {
public:
    struct CompositionRequestLayer {
        std::unique_ptr<BorrowedImageInfo> source;  // may be absent
        ComposeLayer props;
    };
    struct CompositionRequest {
        std::unique_ptr<BorrowedImageInfo> target;
        std::vector<CompositionRequestLayer> layers;
    };
    using CompositionFinishedWaitable = std::shared_future<void>;

    virtual ~Compositor() = default;
    // Ready once the composition has finished.
    virtual CompositionFinishedWaitable compose(const CompositionRequest& request) = 0;
    virtual void onImageDestroyed(uint32_t /*colorBufferHandle*/) {}
};

// A future with no value that is already satisfied.
inline std::shared_future<void> getCompletedFuture() {
    std::promise<void> done;
    done.set_value();
    return done.get_future().share();
}

}  // namespace nimbrel
