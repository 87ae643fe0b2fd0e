/*
 * displayLayer_test.cpp --
 *
 *    The display layer over a recording back end: the mode-change table,
 *    clipped updates and the damage record, objects, the framebuffer
 *    section, the deferred deactivation, the failure record and the
 *    thread check; and over the headless back end: the landed display
 *    memory's requests reach the host image through the layer.
 */
#include "qor/display/displayLayer.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platFileMapping.h"
#include "qor/display/displayGlue.h"
#include "qor/display/displayHeadless.h"
#include "qor/display/testHelpers/displayRecorder.h"
#include "lib/mks/pixelConvert.h"
#include "qor/display/displayMemBlock.h"
#include "qor/input/screenView.h"
#include "qor/state/displayMem.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "qor/ui/uiForward.h"
#include "thread/vthread.h"

namespace {

/* A scheduler that keeps what it is given; tests run or cancel it by hand. */
struct Scheduled {
   // SchedRemove looks an entry up by fn and data together, so the pair is the identity of a
   // scheduled call. The delay is only recorded, and no code here waits for it.
   DisplayDeferredFn fn;
   void *data;
   int64_t delayUs;
};
std::vector<Scheduled> scheduled;

bool
SchedAdd(DisplayDeferredFn fn, void *data, int64_t delayUs)
{
   // Duplicates are kept, not merged. A test that finds one entry after two requests therefore
   // knows that the layer itself scheduled only once.
   scheduled.push_back({fn, data, delayUs});
   return true;
}

bool
SchedRemove(DisplayDeferredFn fn, void *data)
{
   // Takes out the first match only and returns at once, because erase invalidates the iterator.
   // The result is false when nothing matches.
   for (auto it = scheduled.begin(); it != scheduled.end(); ++it) {
      if (it->fn == fn && it->data == data) {
         scheduled.erase(it);
         return true;
      }
   }
   return false;
}

const DisplayScheduler kSched = {SchedAdd, SchedRemove};

// Set when the layer calls MakeRecorder during start-up and null before that, so tests may read
// calls only after Display_Init.
DisplayRecorder *recorder = nullptr;
// MakeRecorder reads these settings at the moment the back end is made. A change has to come
// before Display_Init to have an effect.
DisplayRecorderSettings recorderSettings;

DisplayBackEnd *
MakeRecorder(void)
{
   recorder = DisplayRecorder_Create(recorderSettings);
   return &recorder->be;
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds. These are
// the same in every call, so two results can be compared, but one alone is not the exact number of
// open files. It is 0 when the directory cannot be opened.
size_t
OpenFds(void)
{
   size_t n = 0;
   DIR *d = opendir("/proc/self/fd");
   while (d != nullptr && readdir(d) != nullptr) {
      n++;
   }
   if (d != nullptr) {
      closedir(d);
   }
   return n;
}

DisplayMode
Mode(uint32_t w, uint32_t h, uint32_t depth)
{
   DisplayMode m = {};
   m.width = w;
   m.height = h;
   m.depth = depth;
   // Completes the fields that the three arguments do not give. This is an EXPECT because an
   // ASSERT can only be used in a function returning void.
   EXPECT_TRUE(DisplayMode_Complete(&m, 0x4));
   return m;
}

class DisplayLayerTest : public StateFixture {
protected:
   void SetUp() override
   {
      SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n");
      scheduled.clear();
      oldSched_ = Display_SetScheduler(&kSched);
      // The test's own thread becomes the main thread, so calls made directly from a test body are
      // not counted as coming from another thread.
      Display_SetMainThread(VThread_GetCurrentId());
      *Display_CoreConfig() = DisplayCoreConfig{};
      // Has to follow the reset of the configuration on the line before, which would wipe it. The
      // text is dropped, and tests look at the layer's messages counters instead.
      Display_CoreConfig()->postMessage = [](int, const char *) {};
      recorderSettings = DisplayRecorderSettings{};
   }
   void TearDown() override
   {
      // The layer goes down first, while the makers and the scheduler it was started with are
      // still installed. The start-up test has already called Display_Exit itself, so this can be
      // a second call and must do no harm then.
      Display_Exit();
      Display_SetBackEndMakers(nullptr, nullptr);
      // Puts back the scheduler that SetUp replaced, so that kSched does not outlive the test as
      // the installed one.
      Display_SetScheduler(oldSched_);
      Display_SetMainThread(1);
      *Display_CoreConfig() = DisplayCoreConfig{};
      recorder = nullptr;
      StateFixture::TearDown();
   }
   /* The layer up over a plain recorder. */
   void StartPlain()
   {
      // The first maker is for the accelerated back end and the second for the plain one. With
      // only the second given, the layer comes up without acceleration.
      Display_SetBackEndMakers(nullptr, MakeRecorder);
      ASSERT_TRUE(Display_Init());
      ASSERT_NE(recorder, nullptr);
      // Start-up already records calls, such as the first section and copy. Dropping them lets
      // each test count from zero.
      DisplayRecorder_Clear(recorder);
   }
   /* The layer up over an accelerated recorder that says 3D is ready. */
   void StartAccelerated()
   {
      // The capability, the switch and the recorder's ready3D are all set before Display_Init, and
      // the assertion on accelEnabled confirms that the layer accepted them.
      Display_CoreConfig()->presentationCapable = true;
      Display_CoreConfig()->switch3D = true;
      recorderSettings.ready3D = true;
      recorderSettings.plain = false;
      Display_SetBackEndMakers(MakeRecorder, nullptr);
      ASSERT_TRUE(Display_Init());
      ASSERT_TRUE(Display_GetState()->accelEnabled);
      DisplayRecorder_Clear(recorder);
   }
   // A slot is the number under which the recorder files one back end operation. The tests below
   // use 2 for the mode, 3 for the palette, 4 for an update, 5 for the flush, 11 for the cursor,
   // 20 for the section, and 493 and 494 for presentation. Slot -1 returns the calls of all slots
   // in order.
   size_t Count(int slot) { return DisplayRecorder_Calls(recorder, slot).size(); }

   const DisplayScheduler *oldSched_ = nullptr;
};

TEST_F(DisplayLayerTest, StartUpMakesTheFirstModeAndItsSection)
{
   Display_SetBackEndMakers(nullptr, MakeRecorder);
   ASSERT_TRUE(Display_Init());
   DisplayMode m;
   Display_GetMode(&m);
   EXPECT_EQ(m.width, 640u);
   EXPECT_EQ(m.height, 480u);
   auto sections = DisplayRecorder_Calls(recorder, 20);
   ASSERT_EQ(sections.size(), 1u);
   EXPECT_EQ(sections[0].args[0], 1);   // a mapped view
   // The section holds the whole first mode, which is 480 rows of bytesPerLine bytes.
   EXPECT_EQ(sections[0].args[1], (int64_t)m.bytesPerLine * 480);
   auto copies = DisplayRecorder_Calls(recorder, 7);
   ASSERT_EQ(copies.size(), 1u);
   EXPECT_EQ(copies[0].args, (std::vector<int64_t>{0, m.bytesPerLine, 0, 0, 0, 0, 640, 480}));
   // The steps form one growing log in call order. It can still be read after Display_Exit, where
   // "stop" has been appended.
   EXPECT_STREQ(DisplayServices_Steps(), "start");
   EXPECT_FALSE(Display_GetState()->accelEnabled);
   Display_Exit();
   EXPECT_FALSE(Display_IsUp());
   EXPECT_STREQ(DisplayServices_Steps(), "start stop");
}

TEST_F(DisplayLayerTest, ModeChangeTable)
{
   StartPlain();
   static const uint32_t pixels[4] = {};
   DisplayCursor cursor = {0, 0, 2, 2, pixels};
   // The rows show that depth, not size, decides what happens to the cursor. Going from 800 to
   // 1024 wide at depth 16 keeps it and its placement, while going from depth 16 to 24 drops both.
   struct Case {
      const char *name;
      DisplayMode from, to;
      bool cursorDropped;
      bool placed;
      // Only entering 8-bit from another depth sends a black palette. The last row goes from 8 to
      // 8 and expects none.
      int blackPalettes;
   } cases[] = {
      {"16 to 32 bits", Mode(800, 600, 16), Mode(800, 600, 24), true, false, 0},
      {"width only", Mode(800, 600, 16), Mode(1024, 600, 16), false, true, 0},
      {"true colour to 8-bit", Mode(800, 600, 24), Mode(800, 600, 8), true, false, 1},
      {"8-bit again", Mode(800, 600, 8), Mode(800, 600, 8), false, true, 0},
   };
   for (const Case &c : cases) {
      // Setting the starting mode is itself a mode change, so the cursor is defined after it. Row
      // two, for example, begins at the depth 24 left by row one and goes to 16, which would drop
      // a cursor defined earlier. The record is then cleared, so that only the change to c.to is
      // examined.
      Display_SetMode(&c.from);
      Display_DefineCursor(&cursor);
      Display_MoveCursor(5, 5);
      DisplayRecorder_Clear(recorder);
      Display_SetMode(&c.to);
      const DisplayLayerState *s = Display_GetState();
      auto defines = DisplayRecorder_Calls(recorder, 11);
      EXPECT_EQ(s->cursorImage == nullptr, c.cursorDropped) << c.name;
      // A drop reaches the back end as a single cursor definition whose first argument is 0.
      EXPECT_EQ(defines.size() == 1 && defines[0].args[0] == 0, c.cursorDropped) << c.name;
      bool anyPlacement = false;
      // The placement words are all zero after a drop. One non-zero word is enough to show that
      // the position from Display_MoveCursor was worked out again.
      for (uint32_t w : s->placement) {
         anyPlacement |= w != 0;
      }
      EXPECT_EQ(anyPlacement, c.placed) << c.name;
      int black = 0;
      for (const auto &p : DisplayRecorder_Calls(recorder, 3)) {
         EXPECT_EQ(p.args, (std::vector<int64_t>{1, 256, 4, 0})) << c.name;
         black++;
      }
      EXPECT_EQ(black, c.blackPalettes) << c.name;
      // The back end is flushed first and then told the mode.
      auto all = DisplayRecorder_Calls(recorder, -1);
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all[0].slot, 5) << c.name;
      EXPECT_EQ(Count(2), 1u) << c.name;
   }
}

TEST_F(DisplayLayerTest, UpdatesAreClippedAndOutsideOnesGoNowhere)
{
   StartPlain();
   DisplayObject *o = Display_AddHostedObject("h");
   ASSERT_NE(o, nullptr);
   Rect r;
   ASSERT_TRUE(DisplayServices_TakeDamage(&r));   // the object's full-screen update
   // Adding the object left its full-screen update in three places: the damage record, the
   // recorder and the object's own list. Each is emptied before the checks, or the expected zeros
   // below would not hold.
   DisplayRecorder_Clear(recorder);
   Rect got[4];
   (void)DisplayObject_TakeUpdates(o, got, 4);

   Display_UpdateRect(o, 700, 10, 800, 20);     // right of the 640-wide screen
   // Right and bottom are exclusive, so a rectangle ending at 0, 0 covers no pixel of the screen.
   Display_UpdateRect(o, -50, -50, 0, 0);
   EXPECT_EQ(Count(4), 0u);
   EXPECT_FALSE(DisplayServices_TakeDamage(&r));
   EXPECT_EQ(DisplayObject_TakeUpdates(o, got, 4), 0);

   // The right edge 700 is cut to 640 and the bottom 500 to 480. In the next call the left edge -5
   // is raised to 0.
   Display_UpdateRect(o, 600, 470, 700, 500);
   Display_UpdateRect(o, -5, 3, 10, 8);
   auto updates = DisplayRecorder_Calls(recorder, 4);
   ASSERT_EQ(updates.size(), 2u);
   EXPECT_EQ(updates[0].args, (std::vector<int64_t>{600, 470, 640, 480}));
   EXPECT_EQ(updates[1].args, (std::vector<int64_t>{0, 3, 10, 8}));
   EXPECT_EQ(Count(5), 2u);   // each update is flushed
   ASSERT_TRUE(DisplayServices_TakeDamage(&r));
   // Damage is kept as one rectangle enclosing both updates: left is the smaller of 600 and 0, top
   // of 470 and 3, right the larger of 640 and 10, bottom of 480 and 8.
   EXPECT_EQ(r.left, 0);
   EXPECT_EQ(r.top, 3);
   EXPECT_EQ(r.right, 640);
   EXPECT_EQ(r.bottom, 480);
   // Unlike the damage, the object's list keeps the two updates apart.
   EXPECT_EQ(DisplayObject_TakeUpdates(o, got, 4), 2);

   // An update without an object is ignored, so the count stays at the two from above.
   Display_UpdateRect(nullptr, 0, 0, 10, 10);
   EXPECT_EQ(Count(4), 2u);
}

TEST_F(DisplayLayerTest, ObjectsAreAddedWithAFullUpdateAndRemovedOnce)
{
   StartPlain();
   // Removing null counts as success, whereas removing an object that is no longer in the table
   // returns false, as the second removal of w shows below.
   EXPECT_TRUE(Display_RemoveObject(nullptr));
   EXPECT_EQ(Display_AddConnectionObject((void *)0x1), nullptr);   // no remote display here
   EXPECT_EQ(Count(4), 0u);
   DisplayObject *w = Display_AddWindowObject((void *)0x10, nullptr);
   ASSERT_NE(w, nullptr);
   EXPECT_EQ(DisplayObject_GetKind(w), DISPLAY_OBJ_WINDOW);
   auto updates = DisplayRecorder_Calls(recorder, 4);
   ASSERT_EQ(updates.size(), 1u);
   EXPECT_EQ(updates[0].args, (std::vector<int64_t>{0, 0, 640, 480}));
   EXPECT_FALSE(Display_HasHostedObject());
   DisplayObject *h = Display_AddHostedObject("x");
   EXPECT_TRUE(Display_HasHostedObject());
   // Clears only the flag. The object h stays in the table, and its removal at the end still
   // succeeds.
   Display_ClearHostedFlag();
   EXPECT_FALSE(Display_HasHostedObject());

   const int32_t origin[3] = {3, 4, 5};
   Display_SetObjectOrigin(w, origin);
   auto changed = DisplayRecorder_Calls(recorder, 14);
   ASSERT_EQ(changed.size(), 1u);
   EXPECT_EQ(changed[0].args, (std::vector<int64_t>{3, 4, 5, DISPLAY_OBJ_WINDOW}));
   double sx, sy;
   Display_GetObjectScale(w, &sx, &sy);
   EXPECT_EQ(sx, 1.0);
   EXPECT_FALSE(Display_IsObjectScaled(w));

   EXPECT_TRUE(Display_RemoveObject(w));
   EXPECT_FALSE(Display_RemoveObject(w));
   EXPECT_TRUE(Display_RemoveObject(h));
}

TEST_F(DisplayLayerTest, ASectionNameThatExistsFailsWith183AndClosesTheHandle)
{
   StartPlain();
   char name[64];
   // Predicts the name of the next section from the process id and the current counter. No other
   // section may be created between this line and the call below, or the number would already have
   // moved on.
   snprintf(name, sizeof name, "qorFb-%d-%u", (int)getpid(), Display_GetState()->sectionCounter);
   char *path = PlatFileMapping_Path(name);
   { std::ofstream(path) << "taken"; }
   // The baseline is taken once the stream above has closed its file, so only descriptors left by
   // FbSection_Create can change the count.
   size_t fds = OpenFds();
   FbSection s;
   EXPECT_FALSE(FbSection_Create(4096, &s));
   EXPECT_EQ(PlatError_GetLast(), ERROR_ALREADY_EXISTS);
   // A failed attempt leaves the structure empty, so there is no view or name to release.
   EXPECT_EQ(s.view, nullptr);
   EXPECT_EQ(s.name, nullptr);
   EXPECT_EQ(OpenFds(), fds);
   // The next attempt takes the next number.
   ASSERT_TRUE(FbSection_Create(4096, &s));
   EXPECT_NE(std::string(s.name), name);
   FbSection_Destroy(&s);
   EXPECT_EQ(s.size, 0u);
   EXPECT_EQ(OpenFds(), fds);
   // The file was made by the test and is not part of any section, so the test removes it and
   // frees the path string it was given.
   unlink(path);
   free(path);
}

TEST_F(DisplayLayerTest, TwoDeactivationsScheduleOneThatThenDoesNothing)
{
   StartAccelerated();
   Display_Set3DActive(true, false);
   EXPECT_EQ(Count(493), 1u);    // resumed on the default window
   Display_Set3DActive(false, false);
   Display_Set3DActive(false, false);
   // The first request set deactivatePending and the second found it set, so the scheduler holds
   // one entry.
   ASSERT_EQ(scheduled.size(), 1u);
   EXPECT_EQ(scheduled[0].delayUs, 10000000);
   EXPECT_TRUE(Display_GetState()->deactivatePending);
   Display_Set3DActive(true, false);
   // Resuming cancels nothing: the presentation itself was never switched off.
   DisplayRecorder_Clear(recorder);
   // The entry is copied before the list is cleared, since clearing destroys it. The list is then
   // empty when the callback runs, and anything scheduled later is new.
   Scheduled due = scheduled[0];
   scheduled.clear();
   due.fn(due.data);
   // The callback clears the pending flag even when 3D is active again and it switches nothing
   // off. Without that, the next deactivation could not be scheduled.
   EXPECT_FALSE(Display_GetState()->deactivatePending);
   EXPECT_EQ(Count(494), 0u);

   // Without the guest going 3D again the deactivation switches presentation off.
   Display_Set3DActive(false, false);
   ASSERT_EQ(scheduled.size(), 1u);
   due = scheduled[0];
   scheduled.clear();
   due.fn(due.data);
   auto off = DisplayRecorder_Calls(recorder, 494);
   ASSERT_EQ(off.size(), 1u);
   EXPECT_EQ(off[0].args, (std::vector<int64_t>{0, 1}));
}

TEST_F(DisplayLayerTest, AFailureRecordIsHandledOnceAndStopsThePresentationSwitches)
{
   StartAccelerated();
   // The first word says that the back end failed, and the layer sets the second once it has
   // handled that. The second call below finds it set and posts no further message.
   recorder->be.failure[0] = 1;
   Display_HandleBackEndFailure();
   const DisplayLayerState *s = Display_GetState();
   EXPECT_EQ(recorder->be.failure[1], 1);
   EXPECT_FALSE(s->accelEnabled);
   EXPECT_FALSE(s->altPresenter);
   EXPECT_EQ(s->messages[3], 1);
   Display_HandleBackEndFailure();
   EXPECT_EQ(s->messages[3], 1);
   // The services are told at both calls, so handling a failure once applies to the layer's own
   // part and not to this step.
   EXPECT_STREQ(DisplayServices_Steps(), "start failure failure");

   DisplayRecorder_Clear(recorder);
   // Each call from here on would concern presentation. After the failure none of them may reach
   // slots 493 and 494 or leave anything with the scheduler.
   Display_Set3DActive(true, false);
   Display_Set3DActive(false, false);
   Display_SetPresentation(1, 0);
   Display_PresentToWindow(nullptr);
   EXPECT_FALSE(Display_3DAvailable());
   EXPECT_FALSE(Display_RunDeferred());
   EXPECT_TRUE(scheduled.empty());
   EXPECT_EQ(Count(493), 0u);
   EXPECT_EQ(Count(494), 0u);
}

TEST_F(DisplayLayerTest, WithTheAlternativePresenterOtherThreadsAreNamedAndServed)
{
   // Both the switch and a successful probe are needed, and they are set before start-up because
   // the presenter is chosen there.
   Display_CoreConfig()->altPresenterSwitch = true;
   Display_CoreConfig()->altProbeSucceeds = true;
   StartPlain();
   ASSERT_TRUE(Display_GetState()->altPresenter);
   int before = Display_GetState()->threadWarnings;
   std::thread t([] {
      (void)VThread_ReinitializeThread(-1, "displayTestWorker");
      Display_BackEndFlush();
      Display_PassThrough16(7);
   });
   // Joining first means the counters and the recorder are read only after the worker has finished
   // with them.
   t.join();
   // Each of the worker's two calls adds one warning. The checks after this show that both calls
   // were still passed to the back end.
   EXPECT_EQ(Display_GetState()->threadWarnings, before + 2);
   EXPECT_EQ(Count(5), 1u);
   auto pass = DisplayRecorder_Calls(recorder, 16);
   ASSERT_EQ(pass.size(), 1u);
   EXPECT_EQ(pass[0].args[0], 7);
   // A window made now uses the alternative presenter.
   EXPECT_NE(Display_AddWindowObject((void *)0x20, nullptr), nullptr);
   EXPECT_TRUE(Display_GetState()->windowAlt);
}

TEST_F(DisplayLayerTest, AFailedAlternativeProbeClearsThePresenterWithAWarning)
{
   Display_CoreConfig()->altPresenterSwitch = true;
   Display_CoreConfig()->switch3D = true;
   StartPlain();
   EXPECT_FALSE(Display_GetState()->altPresenter);
   // The failed probe also turns off the 3D switch in the configuration itself, and posts one
   // message of severity 2.
   EXPECT_FALSE(Display_CoreConfig()->switch3D);
   EXPECT_EQ(Display_GetState()->messages[2], 1);
}

TEST_F(DisplayLayerTest, TheModeDefinesScreenZeroAlone)
{
   Topology_Init();
   // Screen 3 is defined before the layer starts, to show that setting a mode leaves screen 0 as
   // the only one.
   GuestScreen other = {3, SCREEN_IN_DESKTOP, 100, 100, 800, 0};
   ASSERT_NE(Screen_Define(&other), nullptr);
   StartPlain();
   DisplayMode m = Mode(1024, 768, 24);
   Display_SetMode(&m);
   GuestScreen *s0 = Screen_Get(0);
   ASSERT_NE(s0, nullptr);
   EXPECT_EQ(s0->width, 1024);
   EXPECT_EQ(s0->height, 768);
   EXPECT_EQ(s0->flags, 3u);
   EXPECT_EQ(Screen_Get(3), nullptr);
   Display_NotifyChange(-1, 2);
   EXPECT_EQ(Display_GetScreenCount(), 1);
   Screen_RemoveAll();
   Topology_Exit();
}

TEST_F(DisplayLayerTest, MessagesInvalidateAndCopyTiles)
{
   StartPlain();
   DisplayObject *o = Display_AddHostedObject("m");
   ASSERT_NE(o, nullptr);
   DisplayRecorder_Clear(recorder);
   DisplayMsg inval = {DISPLAY_MSG_INVALIDATE, {630, 0, 700, 10}, nullptr};
   ASSERT_TRUE(DisplayMsg_Post(&inval));
   static const uint32_t tile[4] = {1, 2, 3, 4};
   // The rectangle from 8, 8 to 10, 10 is 2 by 2, which matches the four pixels of the tile.
   DisplayMsg t = {DISPLAY_MSG_TILE, {8, 8, 10, 10}, tile};
   ASSERT_TRUE(DisplayMsg_Post(&t));
   // An unknown message type is refused when posted, so the drain below yields updates for the
   // other two messages only.
   DisplayMsg bad = {0x1234, {0, 0, 1, 1}, nullptr};
   EXPECT_FALSE(DisplayMsg_Post(&bad));
   EXPECT_EQ(Count(4), 0u);   // drained on the main thread only
   DisplayMsg_Sync();
   auto updates = DisplayRecorder_Calls(recorder, 4);
   ASSERT_EQ(updates.size(), 2u);
   EXPECT_EQ(updates[0].args, (std::vector<int64_t>{630, 0, 640, 10}));
   EXPECT_EQ(updates[1].args, (std::vector<int64_t>{8, 8, 10, 10}));
   // A tile produces an image copy as well as an update. The copy is given by position and size,
   // 8, 8, 2, 2, and the update by its edges.
   auto images = DisplayRecorder_Calls(recorder, 8);
   ASSERT_EQ(images.size(), 1u);
   EXPECT_EQ(images[0].args, (std::vector<int64_t>{1, 8, 8, 2, 2}));
}

/* The landed display memory's requests through the layer to the headless host image. */
class DisplayGlueTest : public DisplayLayerTest {
protected:
   void SetUp() override
   {
      DisplayLayerTest::SetUp();
      ASSERT_TRUE(DisplayMem_Allocate());
      // The adapter is described before DisplayGlue_PowerOn, so that the mode is known when the
      // layer is connected. It has 64 by 48 pixels of 16 bits with 5, 6 and 5 bits of red, green
      // and blue, which gives 128 bytes a row.
      DisplayAdapterState *a = DisplayMem_GetAdapter();
      a->width = 64;
      a->height = 48;
      a->depth = 16;
      a->bitsPerPixel = 16;
      a->pitch = 64 * 2;
      a->redMask = 0xF800;
      a->greenMask = 0x7E0;
      a->blueMask = 0x1F;
      ASSERT_TRUE(DisplayGlue_PowerOn());
   }
   void TearDown() override
   {
      // Undoes SetUp in reverse: the glue is disconnected before the display memory it works on is
      // freed, and the layer goes down last.
      DisplayGlue_PowerOff();
      DisplayMem_Free();
      DisplayLayerTest::TearDown();
   }
   /* The host image equals the framebuffer converted to 32 bits. */
   static void ExpectImageIsFramebuffer()
   {
      ScreenshotImage *img = Screenshot_AllocImage(64, 48);
      ASSERT_NE(img, nullptr);
      ASSERT_TRUE(DisplayHeadless_Capture(img));
      const uint8_t *fb = DisplayMem_GetFramebuffer();
      // Mismatches are counted and reported once, since a bad image could otherwise print up to
      // 3072 failures.
      int wrong = 0;
      for (uint32_t y = 0; y < 48; y++) {
         for (uint32_t x = 0; x < 64; x++) {
            uint16_t v;
            // Framebuffer rows are 128 bytes apart, while the image has its own bytesPerRow.
            // Copying with memcpy avoids any demand on the alignment of either buffer.
            memcpy(&v, fb + y * 128 + x * 2, 2);
            uint32_t got;
            memcpy(&got, img->pixels + y * img->bytesPerRow + x * 4, 4);
            wrong += got != Pixel_Convert(v, 16, 32, false, nullptr);
         }
      }
      EXPECT_EQ(wrong, 0);
      Screenshot_FreeImage(img);
   }
};

TEST_F(DisplayGlueTest, FillAndCopyReachTheHostImageThroughTheLayer)
{
   // The fixed seed gives the same pixels on every run, so a failure can be repeated.
   std::mt19937 rng(7);
   uint8_t *fb = DisplayMem_GetFramebuffer();
   for (uint32_t i = 0; i < 64 * 48 * 2; i++) {
      fb[i] = (uint8_t)rng();
   }
   // The bytes were written straight into the framebuffer, past the request functions, so the
   // whole screen has to be sent once.
   DisplayMem_UpdateAll();
   ExpectImageIsFramebuffer();
   DisplayMode m;
   Display_GetMode(&m);
   EXPECT_EQ(m.width, 64u);
   EXPECT_EQ(m.bitsPerPixel, 16u);
   Rect r;
   (void)DisplayServices_TakeDamage(&r);
   DisplayMem_FillRect(0xF81F, 5, 5, 20, 10);
   DisplayMem_FillRect(0x07E0, 60, 40, 20, 20);   // cut at the edge
   DisplayMem_CopyRect(0, 0, 30, 20, 16, 16);
   // There is no full update before this comparison, so the image matches only if the fills and
   // the copy each reached it by themselves.
   ExpectImageIsFramebuffer();
   EXPECT_TRUE(DisplayServices_TakeDamage(&r));
   // These edges come from the second fill: 60 plus 20 is cut from 80 to 64, and 40 plus 20 from
   // 60 to 48.
   EXPECT_EQ(r.right, 64);
   EXPECT_EQ(r.bottom, 48);
}

}  // namespace
