// Device discovery, sizing, set-up failures and release, on the simulated
// runtime (capacities need made-up devices).
#include "store_fixture.h"

namespace orbelune::test {
namespace {

// Runs VramStore through set-up and release on made-up platforms, then checks what it chose, how
// it sized itself, what it showed and what is still held. A test builds a Rig, arms faults or
// changes the simulated OS first, calls Run, and then reads the store's public fields, the
// recorded view and the simulators' live counts. Table-driven tests build a new Rig for each row,
// so call counts and live objects start from zero. The order matters: a fault armed after Run
// would miss the set-up commands it is meant for.
constexpr uint64_t kGiB = 1073741824;

SimPlatform Platform(std::string name, std::vector<SimDevice> devices) {
  return SimPlatform{std::move(name), std::move(devices)};
}
// Only memory size and host sharing vary between most tests; the other fields keep SimDevice's
// defaults.
SimDevice Gpu(uint64_t memory, bool unified = false) {
  SimDevice d;
  d.memory = memory;
  d.hostUnified = unified;
  return d;
}

// One store with everything it depends on. Store calls pass through cl, which counts them and can
// fail them, before they reach sim.
struct Rig {
  explicit Rig(std::vector<SimPlatform> platforms) : sim(std::move(platforms)) {}
  SetupResult Run(StoreOptions options = {}) { return store.SetUpStore(options); }
  // Everything set-up took is given back.
  void ExpectNothingHeld() {
    EXPECT_EQ(os.LiveSlots(), 0u);
    EXPECT_EQ(sim.LiveBuffers(), 0u);
    EXPECT_EQ(sim.LiveQueues(), 0u);
    EXPECT_EQ(sim.LiveContexts(), 0u);
  }
  // Declaration order matters: cl refers to sim, and store to cl, os and view. Members are
  // destroyed in reverse, so the store goes first, while all it refers to still exists.
  SimOs os;
  RecordingView view;
  SimCl sim;
  FaultyCl cl{sim};
  VramStore store{cl, os, view};
};

TEST(StoreSetupTest, CapacitiesFollowTheBudget) {
  // Chunks are buffers plus slots less one, because one chunk's worth of room stays spare. Slots
  // number 4, or 8 with BigBuffer. For 8 GiB at 97 %, the budget is 248.32 chunks of 32 MiB, so
  // 248 buffers and 248 + 4 - 1 = 251 chunks, or 255 with BigBuffer.
  struct Case {
    uint64_t memory;
    int32_t percent;
    bool big;
    // Bytes for MaxDeviceBytes; 0 sets no cap. Unlike the percentage budget, the cap may be met
    // exactly: a cap of two chunks gives two buffers, while a budget of two chunks gives one.
    uint64_t cap;
    int32_t buffers, chunks;
  } cases[] = {
      {8 * kGiB, 97, false, 0, 248, 251},
      {8 * kGiB, 97, true, 0, 248, 255},
      {8 * kGiB, 100, false, 0, 255, 258},  // budget of exactly 256 chunks: strict
      {4 * kGiB, 97, false, 0, 124, 127},
      {ChunkSize, 100, false, 0, 0, 3},  // budget of one chunk: slots only
      {ChunkSize, 100, true, 0, 0, 7},
      {2 * ChunkSize, 100, false, 0, 1, 4},  // one buffer: the spare, never used
      {8 * kGiB, 97, false, 10 * ChunkSize + 5, 10, 13},
      {UINT64_MAX, 97, false, 3 * ChunkSize, 3, 6},  // no overflow in the budget
      {UINT64_MAX, 100, false, 2 * ChunkSize, 2, 5},
      {8 * kGiB, 0, false, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memory << " @" << c.percent << (c.big ? " big" : ""));
    Rig rig({Platform("P", {Gpu(c.memory)})});
    StoreOptions options;
    options.MaxVramPercent = c.percent;
    options.BigBuffer = c.big;
    options.MaxDeviceBytes = c.cap;
    ASSERT_EQ(rig.Run(options), SetupResult::kOk);
    VramStore& s = rig.store;
    EXPECT_EQ(s.BufferCount, c.buffers);
    EXPECT_EQ(s.ChunkCount, c.chunks);
    EXPECT_EQ(rig.sim.LiveBuffers(), static_cast<size_t>(c.buffers) + 1);  // and the canary
    // A fresh store is one free extent over its whole capacity, even when no buffer exists and
    // only slots hold chunks.
    EXPECT_EQ(s.FreeExtents(), (std::vector<FreeExtent>{{0, uint64_t(c.chunks) * ChunkSize}}));
    EXPECT_EQ(s.MaxVramPercent, c.percent);
    EXPECT_EQ(CheckChunkInvariants(s), "");
  }
}

// A device that keeps its buffers in host memory takes at most the limit it is
// given by default; a chosen share or a cap on the drive decides instead, and
// a dedicated device is never held to it.
TEST(StoreSetupTest, SharedMemoryDevicesAreHeldToTheirLimitUnlessAShareIsChosen) {
  // The limit is strict like the percentage budget: 2 GiB is 64 chunks, which leaves 63 buffers.
  // The cap row gets exactly 100, above the limit, so an explicit cap replaces the limit and is
  // not combined with it.
  struct Case {
    bool unified;
    bool chosen;
    uint64_t cap;
    int32_t buffers;
    bool held;
  } cases[] = {
      {true, false, 0, 63, true},                  // 97 % of 8 GiB held to 2 GiB (strictly under)
      {true, true, 0, 248, false},                 // --max-vram or a stored share
      {true, false, 100 * ChunkSize, 100, false},  // --size
      {false, false, 0, 248, false},               // dedicated memory keeps the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unified << c.chosen << " cap " << c.cap);
    Rig rig({Platform("P", {Gpu(8 * kGiB, c.unified)})});
    StoreOptions options;
    options.SharedMemoryLimit = 2 * kGiB;
    options.PercentChosen = c.chosen;
    options.MaxDeviceBytes = c.cap;
    // Mapping is switched off so that the rows differ in sizing alone.
    options.MapSharedMemory = false;
    ASSERT_EQ(rig.Run(options), SetupResult::kOk);
    EXPECT_EQ(rig.store.BufferCount, c.buffers);
    // The flag tells that the limit decided the size, not merely that the device shares memory:
    // the second and third rows are unified too, yet expect false.
    EXPECT_EQ(rig.store.HeldToSharedMemoryLimit, c.held);
  }
}

TEST(StoreSetupTest, LayoutPutsTheFirstChunksInSlotsAndBufferZeroSpare) {
  Rig rig({Platform("P", {Gpu(8 * kGiB)})});
  // Set before Run, so the stamps checked below show that set-up takes them from the OS tick.
  rig.os.Tick = 777;
  StoreOptions options;
  options.MaxDeviceBytes = 3 * ChunkSize;
  ASSERT_EQ(rig.Run(options), SetupResult::kOk);
  VramStore& s = rig.store;
  // A negative entry is the complement of a slot number, a non-negative one a device buffer.
  // Complementing keeps slot 0 (~0 is -1) distinct from buffer 0. Three buffers and four slots
  // make six chunks: chunks 0 to 3 in slots, chunks 4 and 5 in buffers 1 and 2.
  EXPECT_EQ(s.ChunkMap, (std::vector<int32_t>{~0, ~1, ~2, ~3, 1, 2}));
  EXPECT_EQ(s.SpareBuffer, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.SlotChunk[i], i);
    EXPECT_EQ(s.SlotStamp[i], 777);
    EXPECT_NE(s.SlotBuffers[i], nullptr);
  }
  EXPECT_EQ(s.AccessCount.load(), 0);
}

TEST(StoreSetupTest, RefusedBufferEndsTheLoopSilently) {
  Rig rig({Platform("P", {Gpu(8 * kGiB)})});
  // Five buffers succeed and the sixth is refused, which set-up treats as the device being full
  // rather than as an error. That leaves 5 + 4 - 1 = 8 chunks.
  rig.cl.Faults().FailNth(ClCall::kCreateBuffer, 6, kClOutOfResources);
  ASSERT_EQ(rig.Run(), SetupResult::kOk);
  EXPECT_EQ(rig.store.BufferCount, 5);
  EXPECT_EQ(rig.store.ChunkCount, 8);
  EXPECT_EQ(rig.cl.Faults().Calls(ClCall::kCreateBuffer), 7u);  // the last for the canary
  EXPECT_TRUE(rig.view.Messages.empty());
}

TEST(StoreSetupTest, DiscoveryChoosesTheFirstDedicatedGpu) {
  Rig rig({Platform("Shared", {Gpu(2 * kGiB, true)}), Platform("Card", {Gpu(8 * kGiB)})});
  StoreOptions options;
  // An index that matches no device here, so the 1 checked below must come from discovery.
  options.GpuIndex = 7;
  options.MaxDeviceBytes = 2 * ChunkSize;
  ASSERT_EQ(rig.Run(options), SetupResult::kOk);
  EXPECT_EQ(rig.store.GpuIndex, 1);
  EXPECT_EQ(rig.store.DeviceMemory, 8 * kGiB);
  EXPECT_EQ(rig.view.Label, "Card 8192MB");
}

TEST(StoreSetupTest, SharedMemoryGpuIsTheFallback) {
  // The odd 7 bytes show that DeviceMemory keeps the exact size while the label rounds down to
  // whole megabytes: 3072 + 5 = 3077.
  Rig rig({Platform("Laptop", {Gpu(3 * kGiB + 5 * 1048576 + 7, true)})});
  StoreOptions options;
  options.GpuIndex = 3;
  ASSERT_EQ(rig.Run(options), SetupResult::kOk);
  EXPECT_EQ(rig.store.GpuIndex, 0);
  EXPECT_EQ(rig.store.DeviceMemory, 3 * kGiB + 5 * 1048576 + 7);
  EXPECT_EQ(rig.view.Label, "No dedicated VRAM detected on GPU: Laptop 3077MB");
  EXPECT_EQ(rig.store.BufferCount, 93);  // 97 % of 3077 MiB, strictly over 93 chunks
}

// The fallback needs a readable GPU on the last platform: without one there
// is no device memory, no buffer and no extent ever.
TEST(StoreSetupTest, NoFallbackWhenTheLastPlatformHasNoGpu) {
  Rig rig({Platform("Shared", {Gpu(2 * kGiB, true)}), Platform("Empty", {})});
  StoreOptions options;
  options.GpuIndex = 5;
  ASSERT_EQ(rig.Run(options), SetupResult::kOk);
  EXPECT_EQ(rig.store.DeviceMemory, 0u);
  EXPECT_EQ(rig.store.GpuIndex, 5);
  // The store still points at the first platform's shared device, although neither its memory size
  // nor its index was recorded.
  EXPECT_EQ(rig.sim.DeviceOf(rig.store.StoreDevice)->memory, 2 * kGiB);
  EXPECT_EQ(rig.store.BufferCount, 0);
  EXPECT_EQ(rig.view.Label, "");
  uint64_t at = 0;
  // Zero device memory differs from a zero budget: with a known device and 0 %, the slots alone
  // still offer three chunks, but here even one 4 KiB extent is refused.
  EXPECT_EQ(rig.store.PlaceExtent(4096, nullptr, 0, &at), STATUS_DISK_FULL);
}

TEST(StoreSetupTest, FailedNameQueryLeavesTheLabelAlone) {
  Rig rig({Platform("Card", {Gpu(kGiB)})});
  // Only the label depends on the platform's name, so set-up goes on and sizes the store as usual.
  rig.cl.Faults().FailNth(ClCall::kGetPlatformInfo, 1, -30);
  ASSERT_EQ(rig.Run(), SetupResult::kOk);
  EXPECT_EQ(rig.store.DeviceMemory, kGiB);
  EXPECT_EQ(rig.view.Label, "");
  EXPECT_GT(rig.store.BufferCount, 0);
}

TEST(StoreSetupTest, AnyDeviceTypeAcceptsOtherDevices) {
  SimDevice cpu = Gpu(kGiB, true);
  // The CL_DEVICE_TYPE_CPU bit, so a search limited to GPUs finds nothing to make a context on.
  cpu.type = 1u << 1;
  for (bool any : {false, true}) {
    Rig rig({Platform("Cpu", {cpu})});
    StoreOptions options;
    options.AnyDeviceType = any;
    options.MaxDeviceBytes = 2 * ChunkSize;
    EXPECT_EQ(rig.Run(options), any ? SetupResult::kOk : SetupResult::kNoContext);
  }
}

TEST(StoreSetupTest, FatalFailuresShowTheirMessageAndGiveEverythingBack) {
  struct Case {
    const char* name;
    std::vector<SimPlatform> platforms;
    ClCall fail;
    // Slot allocations the simulated OS grants before it refuses one; -1 leaves them all to
    // succeed. With 2, set-up already holds slots when it fails and has to return them.
    int64_t slotsBeforeFailure;
    // An absent or unreadable platform list ends as kNoGpu, while a platform without devices gets
    // as far as the context and ends as kNoContext.
    SetupResult result;
    const char* message;
  } cases[] = {
      {"no platform",
       {},
       ClCall::kReleaseContext,
       -1,
       SetupResult::kNoGpu,
       "No dedicated GPU found!"},
      {"platform list",
       {Platform("P", {Gpu(kGiB)})},
       ClCall::kGetPlatformIDs,
       -1,
       SetupResult::kNoGpu,
       "No dedicated GPU found!"},
      {"no gpu anywhere",
       {Platform("P", {})},
       ClCall::kReleaseContext,
       -1,
       SetupResult::kNoContext,
       "Failed creating compute context"},
      {"context",
       {Platform("P", {Gpu(kGiB)})},
       ClCall::kCreateContext,
       -1,
       SetupResult::kNoContext,
       "Failed creating compute context"},
      {"queue",
       {Platform("P", {Gpu(kGiB)})},
       ClCall::kCreateCommandQueue,
       -1,
       SetupResult::kNoQueue,
       "Failed creating command queue"},
      {"slots",
       {Platform("P", {Gpu(kGiB)})},
       ClCall::kReleaseContext,
       2,
       SetupResult::kNoSlotMemory,
       "Not enough memeory to run this program!"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.platforms);
    rig.cl.Faults().FailNth(c.fail, 1, -5);
    rig.os.SlotsBeforeFailure = c.slotsBeforeFailure;
    EXPECT_EQ(rig.Run(), c.result);
    EXPECT_EQ(rig.view.Messages, std::vector<std::string>{c.message});
    // No release call comes before this check, so a failing SetUpStore must itself undo what it
    // took.
    rig.ExpectNothingHeld();
  }
}

TEST(StoreSetupTest, MissingRuntimeMeansNoGpu) {
  SystemLibraryLoader loader;
  // Loading a library that does not exist still yields an object to call, so the store needs no
  // null check and learns of the absence from set-up.
  std::unique_ptr<ClApi> cl = LoadOpenClRuntime(loader, "orbelune-no-such-opencl-runtime");
  SimOs os;
  RecordingView view;
  {
    // The inner scope destroys the store before the slot count is read, so its destructor is
    // covered too.
    VramStore store(*cl, os, view);
    EXPECT_EQ(store.SetUpStore({}), SetupResult::kNoGpu);
  }
  EXPECT_EQ(view.Messages, std::vector<std::string>{"No dedicated GPU found!"});
  EXPECT_EQ(os.LiveSlots(), 0u);
}

TEST(StoreSetupTest, SlotsTryLargePagesOnlyWithThePrivilege) {
  for (bool privilege : {false, true}) {
    Rig rig({Platform("P", {Gpu(kGiB)})});
    rig.os.PrivilegeGranted = privilege;
    ASSERT_EQ(rig.Run(), SetupResult::kOk);
    // The simulated OS refuses large pages, so with the privilege each of the four slots takes two
    // attempts: a large-page one at the even index, then an ordinary one at the odd index.
    ASSERT_EQ(rig.os.Allocations.size(), privilege ? 8u : 4u);
    for (size_t i = 0; i < rig.os.Allocations.size(); ++i) {
      EXPECT_EQ(rig.os.Allocations[i].bytes, ChunkSize);
      EXPECT_EQ(rig.os.Allocations[i].largePages, privilege && i % 2 == 0);
    }
  }
}

// Buffers stay mapped only on a device that shares host memory, when asked;
// a refused map leaves none mapped and the store moves bytes by commands.
// Release unmaps every mapped buffer before it lets the buffers go.
TEST(StoreSetupTest, SharedMemoryBuffersStayMappedUntilRelease) {
  struct Case {
    const char* name;
    bool shared, asked;
    uint64_t failedMap;  // 0: none
    bool mapped;
  } cases[] = {
      {"shared memory", true, true, 0, true},
      {"not asked", true, false, 0, false},
      {"dedicated memory", false, true, 0, false},
      {"third map refused", true, true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({Platform("P", {Gpu(kGiB, c.shared)})});
    if (c.failedMap) rig.cl.Faults().FailNth(ClCall::kEnqueueMapBuffer, c.failedMap, -5);
    StoreOptions options;
    options.MaxDeviceBytes = 4 * ChunkSize;
    options.MapSharedMemory = c.asked;
    ASSERT_EQ(rig.Run(options), SetupResult::kOk);
    ASSERT_EQ(rig.store.BufferCount, 4);
    EXPECT_EQ(rig.store.BuffersMapped(), c.mapped);
    // Checked before release: when the third map is refused, the two already made must be undone
    // during set-up.
    EXPECT_EQ(rig.sim.LiveMappings(), c.mapped ? 4u : 0u);
    EXPECT_EQ(CheckChunkInvariants(rig.store), "");
    // A device chunk takes its bytes either way.
    const uint8_t bytes[3] = {1, 2, 3};
    uint8_t back[3] = {};
    // Four buffers make seven chunks, with chunks 4 to 6 on the device. The write puts one byte at
    // the end of chunk 4 and two at the start of chunk 5, so without mapping it takes two
    // commands, three with the canary's.
    ASSERT_EQ(rig.store.StoreWrite(bytes, 5 * ChunkSize - 1, 3), STATUS_SUCCESS);
    ASSERT_EQ(rig.store.StoreRead(5 * ChunkSize - 1, back, 3), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(bytes, back, 3), 0);
    // The first write is the canary's pattern, in a buffer never mapped.
    EXPECT_EQ(rig.cl.Faults().Calls(ClCall::kEnqueueWriteBuffer), c.mapped ? 1u : 3u);
    rig.store.ReleaseDeviceObjects();
    // A refused third map leaves 3 - 1 = 2 earlier maps, each unmapped once; release must not
    // unmap them again.
    EXPECT_EQ(rig.cl.Faults().Calls(ClCall::kEnqueueUnmapMemObject), c.mapped      ? 4u
                                                                     : c.failedMap ? c.failedMap - 1
                                                                                   : 0u);
    EXPECT_EQ(rig.sim.LiveMappings(), 0u);
  }
}

TEST(StoreSetupTest, ReleaseGivesBackEverythingOnce) {
  Rig rig({Platform("P", {Gpu(kGiB)})});
  StoreOptions options;
  options.BigBuffer = true;
  options.MaxDeviceBytes = 5 * ChunkSize;
  ASSERT_EQ(rig.Run(options), SetupResult::kOk);
  EXPECT_EQ(rig.os.LiveSlots(), 8u);
  rig.store.ReleaseDeviceObjects();
  EXPECT_EQ(rig.store.StoreQueue, nullptr);
  EXPECT_EQ(rig.store.StoreContext, nullptr);
  EXPECT_EQ(rig.store.BufferCount, 0);
  const uint64_t releases = rig.cl.Faults().Calls(ClCall::kReleaseMemObject);
  EXPECT_EQ(releases, 6u);  // five chunk buffers and the canary
  // A second release must find nothing to do; the counts below would grow if it released a handle
  // again.
  rig.store.ReleaseDeviceObjects();
  EXPECT_EQ(rig.cl.Faults().Calls(ClCall::kReleaseContext), 1u);
  EXPECT_EQ(rig.cl.Faults().Calls(ClCall::kReleaseMemObject), releases);
  // Slots are host memory and outlive the device objects, so they need their own call, which must
  // also bear repeating.
  rig.store.FreeCacheSlots();
  rig.store.FreeCacheSlots();
  rig.ExpectNothingHeld();
}

}  // namespace
}  // namespace orbelune::test
