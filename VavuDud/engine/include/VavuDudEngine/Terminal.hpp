#pragma once
// Terminal: one per terminal session, and the only object the application talks to about a screen.
//
// Host output arrives as bytes through receive() on any thread. Each chunk is scanned into Tokens on the
// thread that hands it over (one at a time, in order) and applied to the current Engine on the serial
// queue "com.tovane.vavudud.running", never on the main thread, so one chunk is scanned while the one
// before it is applied. Everything that touches the view is recorded as closures in three ordered lists
// (pre, commit, post); after each chunk the main queue runs them in one batch, the commit list inside one
// editing batch of both storages, then hands the cursor to the view. While the next chunk is already
// queued, a chunk's batch waits for it, so that a stream wakes the main thread once per two chunks. At
// most four chunks are between acceptance and the end of their main-queue batch: a fifth producer waits,
// until two slots are free. A chunk received on the main thread hops to "com.tovane.vavudud.safeguard"
// first, so the main thread never waits for a slot.
// The batches of a terminal whose view is hidden give way to other main-queue work
// (dispatch::asyncMainDeferred), so a hidden tab's output never holds up what the user sees; they still
// run in order, and all of them before anything the running queue asks of the main thread or the view
// shown again.
//
// Without a Cathode every chunk is still applied to the engines; only the view work is skipped.

#include <VavuDudEngine/Cathode.hpp>
#include <VavuDudEngine/Engine.hpp>
#include <VavuDudEngine/TokenScanner.hpp>

#include <Dispatch/Dispatch.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace vavudud
{

class Terminal final : public Transceiver,
                       public EngineDelegate,
                       public std::enable_shared_from_this<Terminal>
{
  public:
    using Flags = TerminalFlags;
    using Coord = vavudud::Coord;
    using Cursor = vavudud::Cursor;
    using Theme = vavudud::Theme;
    using MetaKey = vavudud::MetaKey;
    // Makes the view controller for makeCathode(); installed by the view library.
    using CathodeFactory = std::function<std::unique_ptr<Cathode>(const CathodeConfiguration&)>;
    // Replaces the desktop clipboard's contents with plain text; installed by the view library and called
    // on the main queue only (toolkit clipboards are not thread-safe).
    using PasteboardWriter = std::function<void(const std::string&)>;

    // Chunks between their scan and their commit at most: the backlog a stream may build (a hidden view's
    // half of it). A stream wakes its producer and the main thread once every half of them.
    static constexpr int ScanSlots = 8;
    static constexpr int PrimaryScrollback = 10000;
    // Bells closer together than this ring once.
    static constexpr std::chrono::milliseconds BellInterval{550};

    // Main thread.
    static std::shared_ptr<Terminal> create(const Theme& theme, CursorShape cursorShape, const Font& font,
                                            winsize gridSize, bool useThinStrokes,
                                            std::weak_ptr<TerminalDelegate> delegate);
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // --- View ---------------------------------------------------------------------------------------
    static void setCathodeFactory(CathodeFactory factory);
    static void setPasteboardWriter(PasteboardWriter writer);
    // Main thread. A new view controller over the primary storage; not kept, not connected.
    [[nodiscard]] std::unique_ptr<Cathode> makeCathode() const;
    // Main thread, when the view is ready and before the session starts (no chunk in flight).
    void attach(std::unique_ptr<Cathode> cathode, winsize gridSize);
    [[nodiscard]] bool isAttached() const;

    // --- Input (any thread) -------------------------------------------------------------------------
    // Host output. Off the main thread the caller may wait here for a scan slot.
    void receive(std::string bytes);
    // Ready-made Tokens take the same path.
    void feed(TokenList tokens) override;
    void print(std::string text);
    void newLine();
    void insertBookmark(std::string text);

    // --- Settings (main thread) ---------------------------------------------------------------------
    [[nodiscard]] Font textFont() const override;
    void setTextFont(Font font);
    [[nodiscard]] const Theme& theme() const;
    void setTheme(Theme theme);
    void setUseThinStrokes(bool on);
    [[nodiscard]] CursorShape defaultCursorShape() const;
    void setDefaultCursorShape(CursorShape shape);
    [[nodiscard]] bool deleteSendsControlH() const override { return deleteSendsControlH_; }
    void setDeleteSendsControlH(bool on) { deleteSendsControlH_ = on; }
    [[nodiscard]] bool allowsApplicationKeypad() const override { return allowsApplicationKeypad_; }
    void setAllowsApplicationKeypad(bool on) { allowsApplicationKeypad_ = on; }
    void setDelegate(std::weak_ptr<TerminalDelegate> delegate);
    // Whether the delegate is handed what each chunk prints (terminalDidOutputText); on at creation. A
    // delegate that keeps no transcript turns it off and spares every chunk the text. Any thread: it
    // holds from the next chunk to be scanned.
    void setOutputsText(bool on) { outputsText_.store(on, std::memory_order_relaxed); }
    [[nodiscard]] bool outputsText() const { return outputsText_.load(std::memory_order_relaxed); }

    // --- Output and queries (main thread) -----------------------------------------------------------
    void send(std::string_view bytes) override;
    void send(char32_t character) override;
    // The text of the storage the view shows, scrollback included.
    [[nodiscard]] std::string contents() const;
    // The same for a fixed engine; any thread, but the storage belongs to the main thread.
    [[nodiscard]] std::string primaryContents() const;
    [[nodiscard]] std::string alternateContents() const;
    // The same texts with the grid's filler cells shown as visible marks (readableCopy).
    [[nodiscard]] std::string readableContents() const;
    [[nodiscard]] std::string readablePrimaryContents() const;
    [[nodiscard]] std::string readableAlternateContents() const;
    [[nodiscard]] Font currentFont() const override;
    [[nodiscard]] Cursor cursor() const;
    [[nodiscard]] winsize gridSize() const override;
    [[nodiscard]] bool usingAlternateScreenBuffer() const;

    // --- From the view (main thread) ----------------------------------------------------------------
    void cathodeDidChangeGridSize(winsize size) override;
    void resetLastRingTimestamp() override;
    void cathodeDidShow() override;

    // --- Running queue ------------------------------------------------------------------------------
    // Applies one chunk's Tokens in order; returns the engine current afterwards. `printed` is what the
    // Tokens print (printedText), handed to the delegate's transcript after them.
    Engine& execute(const TokenList& tokens, std::string printed);
    // The text, tabs and line ends among `tokens`, appended to `out`.
    static void printedText(const TokenList& tokens, std::string& out);
    void appendCommit(Action action) override;
    [[nodiscard]] std::optional<std::uint64_t> commitSequence() const override;
    [[nodiscard]] const std::atomic<std::uint64_t>* commitCounter() const override
    {
        return &commitSequence_;
    }

    [[nodiscard]] Engine& primaryEngine() { return *primaryEngine_; }
    [[nodiscard]] Engine& alternateEngine() { return *alternateEngine_; }

  private:
    struct Actions
    {
        std::vector<Action> pre;
        std::vector<Action> commit;
        std::vector<Action> post;
    };
    struct Snapshot
    {
        Cursor cursor;
        Flags flags = Flags::none;
    };
    // One chunk's main-queue batch, or a task that must run between two of them (`task`), waiting for
    // its turn.
    struct Batch
    {
        Actions actions;
        Snapshot snapshot;
        std::function<void()> task;
    };
    using Chunk = std::variant<std::string, TokenList>;
    // A chunk's Tokens, ready for the running queue; the list keeps the chunk's bytes.
    struct Scanned
    {
        TokenList tokens;
        std::string printed; // worked out beside the scan, off the running queue
    };

    Terminal(const Theme& theme, CursorShape cursorShape, const Font& font, winsize gridSize,
             bool useThinStrokes, std::weak_ptr<TerminalDelegate> delegate);

    void submit(Chunk chunk);
    void schedule(Chunk chunk);
    void apply(Scanned& scanned);
    [[nodiscard]] TokenList spareTokenList();
    void commit(Actions& actions, const Snapshot& snapshot);
    // Running queue: hands `batch` to the main queue, behind those handed over before. With `mayWait`
    // (a chunk's batch while the next chunk is queued or being scanned) the main thread is not woken for
    // it alone: a later chunk's batch wakes it for them all.
    void handOver(Batch batch, bool mayWait = false);
    // Any thread: makes sure a main-queue task will commit the batches handed over.
    void announceBatches();
    // Main thread: the posted commit task, of the main lane or the deferred one.
    void commitPosted(bool mainLane);
    // Main thread: commits the oldest waiting batch; false when none waits.
    bool commitNext();
    // Main thread: commits every waiting batch.
    void commitWaiting();
    void appendPre(Action action);
    void appendPost(Action action);
    // Records a report for the host as a commit closure, so it leaves after the screen changes before it.
    void report(std::string text);
    // Runs `call` with the delegate on the main queue, from a post closure.
    void postToDelegate(std::function<void(Terminal&, TerminalDelegate&)> call);
    // Executor helpers (src/Executor.cpp). A closure for the view, run on the main queue from the given
    // list; nothing happens without a cathode.
    enum class List
    {
        pre,
        commit,
        post,
    };
    void appendForCathode(List list, std::function<void(Cathode&)> call);
    // Asks the view on the main thread and waits for the answer; `fallback` without a cathode.
    template <class R, class F>
    R askCathode(R fallback, F&& ask);
    void executeReport(const Token& token, Engine& current);
    void executeWindowOperation(const Token& token);
    void resizeGrid(Engine& current, winsize size);
    [[nodiscard]] std::shared_ptr<TerminalDelegate> delegate() const;
    [[nodiscard]] const Engine& shownEngine() const;
    static void requireMainThread(const char* operation);

    // Main thread.
    std::unique_ptr<Cathode> cathode_;
    // Set once by attach(), before any chunk: lets a view-less terminal skip main-thread queries.
    std::atomic<bool> hasCathode_{false};
    bool deleteSendsControlH_ = false;
    bool allowsApplicationKeypad_ = true;
    std::weak_ptr<TerminalDelegate> delegate_;
    Cursor cursor_;
    bool usingAlternateScreenBuffer_ = false;
    Font textFont_;
    CursorShape defaultCursorShape_;
    Theme theme_;
    winsize gridSize_;
    mutable std::mutex delegateMutex_; // the delegate may be set on main while a step reads it

    // Running queue.
    // When the last bell rang, on the dispatch clock; none: the next bell rings at once.
    std::optional<dispatch::TimePoint> lastRingTimestamp_;
    bool alternateScreenMode_ = false;
    std::unique_ptr<Engine> primaryEngine_;
    std::unique_ptr<Engine> alternateEngine_;

    // Scheduling step, on the producers' threads.
    // Byte chunks of at most this size are applied on the producer's thread when the running queue is
    // idle.
    static constexpr std::size_t InlineChunk = 512;
    std::mutex scanMutex_;
    TokenScanner scanner_;
    // Emptied Token lists whose room the next chunks reuse.
    std::mutex spareMutex_;
    std::vector<TokenList> spareTokenLists_;

    mutable std::mutex actionsMutex_;
    Actions actions_;
    // Batches handed to the main queue and not yet committed, oldest first.
    std::mutex batchesMutex_;
    std::deque<Batch> batches_;
    // The newest of batches_ that no commit task was asked for yet (a stream's batches wait for the
    // next one), and whether a commit task waits on the main queue or on its deferred lane.
    std::size_t unannouncedBatches_ = 0;
    bool mainCommitPosted_ = false;
    bool deferredCommitPosted_ = false;
    // Whether the view was on screen when attached or at the last commit (written on main, read by the
    // producers and on the running queue).
    std::atomic<bool> shown_{true};
    // setOutputsText: read once per chunk, under scanMutex_, before the chunk is scanned.
    std::atomic<bool> outputsText_{true};
    // Counts appends to the commit list and hand-overs to the main queue (EngineDelegate); changed under
    // actionsMutex_, read without it on the running queue.
    std::atomic<std::uint64_t> commitSequence_{0};

    // Scan slots: a chunk takes one before it is scanned and gives it back when its batch is committed.
    // A producer that found none sleeps until half of them are free, so that a stream wakes it once
    // every few chunks rather than once per chunk. A hidden view has half as many.
    [[nodiscard]] int scanSlots() const;
    void takeScanSlot();
    void giveScanSlot();
    std::mutex slotMutex_;
    std::condition_variable slotFreed_;
    int usedSlots_ = 0;
    int slotWaiters_ = 0;
    // Chunks handed to the running queue and not yet taken up by it, and chunks holding a slot that are
    // still being scanned.
    std::atomic<int> queuedChunks_{0};
    std::atomic<int> scanningChunks_{0};
    // A stream's batches are announced to the main queue this many at a time; one commit task takes at
    // most BatchesPerTask of them.
    static constexpr std::size_t CommitEvery = ScanSlots / 2;
    static constexpr std::size_t BatchesPerTask = 2;
    dispatch::QueuePtr runningQueue_;
    dispatch::QueuePtr safeguardQueue_;
};

} // namespace vavudud
