/*
 * Checks the binding protocol between a surface and its users through a shared log of hook calls.
 * The first test binds two users, resizes, unbinds and rebinds, comparing the log after the main
 * steps. The death tests then break one rule each and match the fatal message.
 */
#include "stream-servers/DisplaySurface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// Reports its own destruction through a flag that must outlive it, which shows when the surface
// releases its implementation.
struct FakeImpl : DisplaySurfaceImpl {
    explicit FakeImpl(bool* destroyed) : mDestroyed(destroyed) {}
    ~FakeImpl() override { *mDestroyed = true; }
    bool* mDestroyed;
};

// Writes each hook into a shared log, with the size the surface had when it was told.
class RecordingUser : public Display {
public:
    RecordingUser(std::string name, std::vector<std::string>* log)
        : mName(std::move(name)), mLog(log) {}

protected:
    void onSurfaceBound(DisplaySurface* surface) override {
        // Told before the surface knows the user: an update now would not reach it.
        surface->updateSize(surface->getWidth(), surface->getHeight());
        mLog->push_back(mName + " bound");
    }
    void onSurfaceUpdated(DisplaySurface* surface) override {
        mLog->push_back(mName + " updated " + std::to_string(surface->getWidth()) + "x" +
                        std::to_string(surface->getHeight()));
    }
    void onSurfaceUnbound() override {
        // The bound surface is still set when the hook runs for a real unbind, so the suffix marks
        // a call with nothing bound.
        mLog->push_back(mName + (getBoundSurface() ? " unbound" : " unbound (none)"));
    }

private:
    std::string mName;
    std::vector<std::string>* mLog;
};

TEST(DisplaySurfaceTest, UsersHearBindUpdatesAndUnbind) {
    bool destroyed = false;
    std::vector<std::string> log;
    {
        DisplaySurface surface(640, 480, std::make_unique<FakeImpl>(&destroyed));
        RecordingUser a("a", &log), b("b", &log);
        a.bindToSurface(&surface);
        b.bindToSurface(&surface);
        EXPECT_EQ(a.getBoundSurface(), &surface);
        // The update sent from a's own hook finds no users. The one from b's hook reaches only a,
        // and is logged before "b bound" because the hook updates first and logs afterwards.
        EXPECT_EQ(log, (std::vector<std::string>{"a bound", "a updated 640x480", "b bound"}))
            << "a user is registered only after its bind hook";

        log.clear();
        surface.updateSize(800, 600);
        surface.updateSize(800, 600);  // the same size still notifies
        EXPECT_EQ(surface.getWidth(), 800u);
        EXPECT_EQ(surface.getHeight(), 600u);
        // Users are told in the order of an unordered set, which is unspecified, so the entries
        // are sorted before comparing.
        std::sort(log.begin(), log.end());
        EXPECT_EQ(log, (std::vector<std::string>{"a updated 800x600", "a updated 800x600",
                                                 "b updated 800x600", "b updated 800x600"}));

        log.clear();
        a.unbindFromSurface();
        EXPECT_EQ(a.getBoundSurface(), nullptr);
        a.unbindFromSurface();  // nothing bound: the hook runs, nothing else changes
        surface.updateSize(1, 2);
        // With a removed from the set, the 1x2 update reaches b alone.
        EXPECT_EQ(log,
                  (std::vector<std::string>{"a unbound", "a unbound (none)", "b updated 1x2"}));

        // A user may be bound again, here to another surface.
        bool otherDestroyed = false;
        // Declared last, so it is destroyed before a and b; a must leave it before the block ends.
        DisplaySurface other(5, 5, std::make_unique<FakeImpl>(&otherDestroyed));
        a.bindToSurface(&other);
        a.unbindFromSurface();
        b.unbindFromSurface();
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed) << "a surface without users releases its implementation";
}

using DisplaySurfaceDeathTest = ::testing::Test;

TEST(DisplaySurfaceDeathTest, MisuseEndsTheProcess) {
    // This style runs the test anew in a child process for each death check, so nothing the
    // statement does changes the parent's log or flag.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::string> log;
    bool destroyed = false;
    // Binding again to the same surface is fatal too, since the check asks only whether any
    // surface is bound.
    EXPECT_DEATH(
        {
            DisplaySurface surface(1, 1, std::make_unique<FakeImpl>(&destroyed));
            RecordingUser user("u", &log);
            user.bindToSurface(&surface);
            user.bindToSurface(&surface);
        },
        "Attempting to bind a DisplaySurface while another is already bound.");
    // The user lives on the heap so that it can be destroyed while the surface still exists.
    EXPECT_DEATH(
        {
            DisplaySurface surface(1, 1, std::make_unique<FakeImpl>(&destroyed));
            auto user = std::make_unique<RecordingUser>("u", &log);
            user->bindToSurface(&surface);
            user.reset();
        },
        "Failed to unbind a DisplaySurface before DisplaySurfaceUser destruction.");
    // Here the user is declared first and outlives the surface, so the surface's destructor finds
    // it still registered.
    EXPECT_DEATH(
        {
            RecordingUser user("u", &log);
            auto surface =
                std::make_unique<DisplaySurface>(1, 1, std::make_unique<FakeImpl>(&destroyed));
            user.bindToSurface(surface.get());
            surface.reset();
        },
        "DisplaySurface destroyed while there are still users!");
}

}  // namespace
}  // namespace nimbrel
