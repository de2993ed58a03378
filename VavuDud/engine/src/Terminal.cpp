#include <VavuDudEngine/ReadableCopy.hpp>
#include <VavuDudEngine/Terminal.hpp>

#include <Misc/Utf8.hpp>

#include <VelkCore/Fatal.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vavudud
{

namespace
{

using K = Token::Kind;

std::mutex factoryMutex;
Terminal::CathodeFactory& cathodeFactory()
{
    static Terminal::CathodeFactory factory;
    return factory;
}

} // namespace

std::shared_ptr<Terminal> Terminal::create(const Theme& theme, CursorShape cursorShape, const Font& font,
                                           winsize gridSize, bool useThinStrokes,
                                           std::weak_ptr<TerminalDelegate> delegate)
{
    return std::shared_ptr<Terminal>(
        new Terminal(theme, cursorShape, font, gridSize, useThinStrokes, std::move(delegate)));
}

Terminal::Terminal(const Theme& theme, CursorShape cursorShape, const Font& font, winsize gridSize,
                   bool useThinStrokes, std::weak_ptr<TerminalDelegate> delegate)
    : delegate_(std::move(delegate)), textFont_(font), defaultCursorShape_(cursorShape), theme_(theme),
      gridSize_(gridSize),
      primaryEngine_(std::make_unique<Engine>(font, theme, gridSize, useThinStrokes, PrimaryScrollback)),
      alternateEngine_(std::make_unique<Engine>(font, theme, gridSize, useThinStrokes, 0)),
      runningQueue_(dispatch::Queue::serial("com.tovane.vavudud.running", dispatch::QoS::UserInteractive)),
      safeguardQueue_(dispatch::Queue::serial("com.tovane.vavudud.safeguard", dispatch::QoS::UserInteractive))
{
    primaryEngine_->setDelegate(this);
    alternateEngine_->setDelegate(this);
}

Terminal::~Terminal()
{
    if (cathode_)
    {
        dispatch::runOnMainThreadSync([this] {
            cathode_->setTransceiver({});
            cathode_.reset();
        });
    }
}

void Terminal::requireMainThread(const char* operation)
{
    if (!dispatch::isMainThread())
    {
        velk::fatal("VavuDud: {} must run on the main thread", operation);
    }
}

// --- View ----------------------------------------------------------------------------------------------

void Terminal::setCathodeFactory(CathodeFactory factory)
{
    std::lock_guard lock(factoryMutex);
    cathodeFactory() = std::move(factory);
}

std::unique_ptr<Cathode> Terminal::makeCathode() const
{
    requireMainThread("Terminal::makeCathode");
    CathodeFactory factory;
    {
        std::lock_guard lock(factoryMutex);
        factory = cathodeFactory();
    }
    if (!factory)
        velk::fatal("VavuDud: no view library installed a Cathode factory");
    CathodeConfiguration configuration;
    configuration.background = theme_.backgroundColor;
    configuration.selection = theme_.selectionColor;
    configuration.cursor = theme_.cursorColor;
    configuration.storage = primaryEngine_->storage();
    configuration.font = textFont_;
    configuration.cursorShape = defaultCursorShape_;
    return factory(configuration);
}

void Terminal::attach(std::unique_ptr<Cathode> cathode, winsize gridSize)
{
    requireMainThread("Terminal::attach");
    gridSize_ = gridSize;
    primaryEngine_->resize(gridSize);
    alternateEngine_->resize(gridSize);
    cathode->setTransceiver(std::weak_ptr<Transceiver>(weak_from_this()));
    shown_.store(cathode->isShown(), std::memory_order_relaxed);
    cathode_ = std::move(cathode);
    hasCathode_ = true;
}

bool Terminal::isAttached() const
{
    requireMainThread("Terminal::isAttached");
    return cathode_ != nullptr;
}

// --- Input ---------------------------------------------------------------------------------------------

void Terminal::receive(std::string bytes) { submit(Chunk(std::move(bytes))); }

void Terminal::feed(TokenList tokens) { submit(Chunk(std::move(tokens))); }

void Terminal::print(std::string text) { feed({Token::mbcs(std::move(text))}); }

void Terminal::newLine() { feed({Token(K::carriageReturn), Token(K::lineFeed)}); }

void Terminal::insertBookmark(std::string text) { feed({Token::text(K::insertBookmark, std::move(text))}); }

void Terminal::submit(Chunk chunk)
{
    if (!dispatch::isMainThread())
    {
        schedule(std::move(chunk));
        return;
    }
    // The main thread never waits for a scan slot: the safeguard queue waits for it.
    safeguardQueue_->async([weak = weak_from_this(), chunk = std::move(chunk)]() mutable {
        if (auto self = weak.lock())
            self->schedule(std::move(chunk));
    });
}

void Terminal::schedule(Chunk chunk)
{
    if (dispatch::isMainThread() || runningQueue_->isCurrent())
        velk::fatal("VavuDud: a chunk was scheduled on the main thread or on the running queue");
    takeScanSlot();
    scanningChunks_.fetch_add(1, std::memory_order_relaxed);
    Scanned scanned;
    auto* bytes = std::get_if<std::string>(&chunk);
    const bool small = bytes && bytes->size() <= InlineChunk;
    if (bytes)
        scanned.tokens = spareTokenList();
    // Scanning here, on the producer's thread, lets the running queue apply one chunk while the next one
    // is scanned. The lock keeps the scanner to one caller at a time and hands chunks to the running
    // queue in the order they were scanned.
    std::lock_guard lock(scanMutex_);
    // What the host printed, for the delegate's transcript: written where the Tokens are, so that the
    // running queue has only the screen to do. The switch is read once, under the lock, so a chunk is
    // transcribed whole or not at all: the chunk being scanned when it flips, and those scanned and not yet
    // applied, keep the old answer; the next chunk to take the lock gets the new one.
    const bool transcribe = outputsText_.load(std::memory_order_relaxed);
    if (bytes)
    {
        if (transcribe)
            scanner_.scan(std::move(*bytes), scanned.tokens, scanned.printed);
        else
            scanner_.scan(std::move(*bytes), scanned.tokens);
    }
    else
    {
        scanned.tokens = std::move(std::get<TokenList>(chunk));
        // A reset the user asked for drops a half-received sequence, so that it cannot swallow what the
        // host sends next: everything before the reset has been scanned, nothing after it.
        for (const auto& token : scanned.tokens)
        {
            if (token.kind() == K::fullReset && token.first() != 0)
                scanner_.reset();
        }
        if (transcribe)
            printedText(scanned.tokens, scanned.printed);
    }
    // A small chunk (an echo) finding the running queue idle is applied here, a thread wake-up sooner:
    // nothing scanned before it is waiting, so the order holds. The chunks of a stream keep the
    // hand-off, so that one is applied while the next is scanned.
    if (small && runningQueue_->runIfIdle([&] {
            scanningChunks_.fetch_sub(1, std::memory_order_relaxed);
            apply(scanned);
        }))
        return;
    queuedChunks_.fetch_add(1, std::memory_order_relaxed);
    scanningChunks_.fetch_sub(1, std::memory_order_relaxed);
    runningQueue_->async([weak = weak_from_this(), scanned = std::move(scanned)]() mutable {
        // A Terminal that is gone keeps its slot: nothing waits on it any more.
        if (auto self = weak.lock())
        {
            self->queuedChunks_.fetch_sub(1, std::memory_order_relaxed);
            self->apply(scanned);
        }
    });
}

int Terminal::scanSlots() const
{
    // A hidden view's output is committed in short passes with rests between them: a smaller backlog
    // lets its engine rest with them rather than compete for a core with the view shown.
    return shown_.load(std::memory_order_relaxed) ? ScanSlots : ScanSlots / 2;
}

void Terminal::takeScanSlot()
{
    std::unique_lock lock(slotMutex_);
    if (usedSlots_ >= scanSlots())
    {
        ++slotWaiters_;
        slotFreed_.wait(lock, [this] { return usedSlots_ <= scanSlots() / 2; });
        --slotWaiters_;
    }
    ++usedSlots_;
}

void Terminal::giveScanSlot()
{
    std::unique_lock lock(slotMutex_);
    --usedSlots_;
    if (slotWaiters_ > 0 && usedSlots_ <= scanSlots() / 2)
    {
        // Woken after the unlock, the producer does not wake only to wait for the mutex.
        lock.unlock();
        slotFreed_.notify_all();
    }
}

TokenList Terminal::spareTokenList()
{
    std::lock_guard lock(spareMutex_);
    if (spareTokenLists_.empty())
        return {};
    auto list = std::move(spareTokenLists_.back());
    spareTokenLists_.pop_back();
    return list;
}

void Terminal::apply(Scanned& scanned)
{
    const auto& tokens = scanned.tokens;
    const Engine& engine = execute(tokens, std::move(scanned.printed));
    // The room is kept for a later chunk; the chunk's bytes go with the Tokens.
    scanned.tokens.clear();
    {
        std::lock_guard lock(spareMutex_);
        if (spareTokenLists_.size() < ScanSlots)
            spareTokenLists_.push_back(std::move(scanned.tokens));
    }
    Snapshot snapshot;
    snapshot.cursor.coord = engine.cursorCoord();
    snapshot.cursor.location = engine.cursorCharacterLocation();
    snapshot.cursor.visible = engine.cursorVisible;
    snapshot.cursor.shape = engine.cursorShape;
    snapshot.cursor.blinking = engine.cursorBlinking;
    snapshot.flags = engine.flags;

    Batch batch{{}, snapshot, {}};
    {
        std::lock_guard lock(actionsMutex_);
        std::swap(batch.actions, actions_);
        commitSequence_.fetch_add(1, std::memory_order_release);
    }
    // A chunk queued or being scanned behind this one is applied soon after it, so its batch can take
    // this one along: one wake-up of the main thread for several chunks of a stream. A chunk with nothing
    // behind it (an echo, a stream's last) is committed straight away.
    const bool more = queuedChunks_.load(std::memory_order_relaxed) > 0 ||
                      scanningChunks_.load(std::memory_order_relaxed) > 0;
    handOver(std::move(batch), more);
}

void Terminal::handOver(Batch batch, bool mayWait)
{
    {
        std::lock_guard lock(batchesMutex_);
        batches_.push_back(std::move(batch));
        if (mayWait && ++unannouncedBatches_ < CommitEvery)
            return;
        unannouncedBatches_ = 0;
    }
    announceBatches();
}

void Terminal::announceBatches()
{
    const bool shown = shown_.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(batchesMutex_);
        // A posted commit takes every batch waiting when it runs. A hidden view's commit gives way to
        // other work, so a shown view's batch does not wait behind it but posts its own.
        if (mainCommitPosted_ || (!shown && deferredCommitPosted_))
            return;
        (shown ? mainCommitPosted_ : deferredCommitPosted_) = true;
    }
    auto task = [weak = weak_from_this(), shown] {
        if (auto self = weak.lock())
            self->commitPosted(shown);
    };
    if (shown)
        dispatch::Queue::main().async(std::move(task));
    else
        dispatch::asyncMainDeferred(std::move(task));
}

void Terminal::commitPosted(bool mainLane)
{
    // A task takes the batches waiting when it runs, a few at a time, and posts the next one for the
    // rest: the main thread's passes, which end on a time budget between tasks, stay as short as they
    // were, and hidden views take turns.
    std::size_t count = 0;
    {
        std::lock_guard lock(batchesMutex_);
        count = std::min(batches_.size(), BatchesPerTask);
    }
    for (; count > 0 && commitNext(); --count)
    {
    }
    bool announced = false;
    {
        std::lock_guard lock(batchesMutex_);
        (mainLane ? mainCommitPosted_ : deferredCommitPosted_) = false;
        // Batches announced while this commit was posted found it and posted none.
        announced = batches_.size() > unannouncedBatches_;
    }
    if (announced)
        announceBatches();
}

bool Terminal::commitNext()
{
    Batch batch;
    {
        std::lock_guard lock(batchesMutex_);
        if (batches_.empty())
            return false;
        batch = std::move(batches_.front());
        batches_.pop_front();
        unannouncedBatches_ = std::min(unannouncedBatches_, batches_.size());
    }
    if (batch.task)
        batch.task();
    else
        commit(batch.actions, batch.snapshot);
    return true;
}

void Terminal::commitWaiting()
{
    requireMainThread("Terminal commit");
    while (commitNext())
    {
    }
}

void Terminal::commit(Actions& actions, const Snapshot& snapshot)
{
    requireMainThread("Terminal commit");
    const bool scrolledToEnd = cathode_ && cathode_->isScrolledToEnd();
    if (auto d = delegate())
        d->terminalWillUpdate(*this);
    if (cathode_)
        cathode_->stashMarkedText();
    for (auto& action : actions.pre)
        action();
    auto& primary = *primaryEngine_->storage();
    auto& alternate = *alternateEngine_->storage();
    primary.beginEditing();
    alternate.beginEditing();
    for (auto& action : actions.commit)
        action();
    primary.endEditing();
    alternate.endEditing();
    for (auto& action : actions.post)
        action();
    cursor_ = snapshot.cursor;
    if (cathode_)
    {
        cathode_->update(cursor_, snapshot.flags, scrolledToEnd);
        shown_.store(cathode_->isShown(), std::memory_order_relaxed);
    }
    if (auto d = delegate())
        d->terminalDidUpdate(*this);
    giveScanSlot();
}

void Terminal::appendCommit(Action action)
{
    std::lock_guard lock(actionsMutex_);
    actions_.commit.push_back(std::move(action));
    commitSequence_.fetch_add(1, std::memory_order_release);
}

std::optional<std::uint64_t> Terminal::commitSequence() const
{
    return commitSequence_.load(std::memory_order_acquire);
}

void Terminal::appendPre(Action action)
{
    std::lock_guard lock(actionsMutex_);
    actions_.pre.push_back(std::move(action));
}

void Terminal::appendPost(Action action)
{
    std::lock_guard lock(actionsMutex_);
    actions_.post.push_back(std::move(action));
}

void Terminal::report(std::string text)
{
    appendCommit([weak = weak_from_this(), text = std::move(text)] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto d = self->delegate())
            d->terminalSend(*self, text);
    });
}

void Terminal::postToDelegate(std::function<void(Terminal&, TerminalDelegate&)> call)
{
    appendPost([weak = weak_from_this(), call = std::move(call)] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto d = self->delegate())
            call(*self, *d);
    });
}

// --- Settings ------------------------------------------------------------------------------------------

Font Terminal::textFont() const
{
    requireMainThread("Terminal::textFont");
    return textFont_;
}

void Terminal::setTextFont(Font font)
{
    requireMainThread("Terminal::setTextFont");
    textFont_ = font;
    feed({Token::changeFont(std::move(font))});
}

const Terminal::Theme& Terminal::theme() const
{
    requireMainThread("Terminal::theme");
    return theme_;
}

void Terminal::setTheme(Theme theme)
{
    requireMainThread("Terminal::setTheme");
    const bool changed = !(theme == theme_);
    theme_ = theme;
    if (changed)
        feed({Token::changeTheme(std::move(theme))});
}

void Terminal::setUseThinStrokes(bool on)
{
    requireMainThread("Terminal::setUseThinStrokes");
    feed({Token::flag(K::useThinStrokes, on)});
}

CursorShape Terminal::defaultCursorShape() const
{
    requireMainThread("Terminal::defaultCursorShape");
    return defaultCursorShape_;
}

void Terminal::setDefaultCursorShape(CursorShape shape)
{
    requireMainThread("Terminal::setDefaultCursorShape");
    defaultCursorShape_ = shape;
    if (cathode_)
        cathode_->setDefaultCursorShape(shape);
}

void Terminal::setDelegate(std::weak_ptr<TerminalDelegate> delegate)
{
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TerminalDelegate> Terminal::delegate() const
{
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

// --- Output and queries --------------------------------------------------------------------------------

void Terminal::send(std::string_view bytes)
{
    requireMainThread("Terminal::send");
    if (auto d = delegate())
        d->terminalSend(*this, bytes);
}

void Terminal::send(char32_t character) { send(misc::utf8::encode(character)); }

const Engine& Terminal::shownEngine() const
{
    return usingAlternateScreenBuffer_ ? *alternateEngine_ : *primaryEngine_;
}

std::string Terminal::contents() const
{
    requireMainThread("Terminal::contents");
    return shownEngine().storage()->plainText();
}

std::string Terminal::primaryContents() const { return primaryEngine_->storage()->plainText(); }

std::string Terminal::alternateContents() const { return alternateEngine_->storage()->plainText(); }

namespace
{
std::string readableText(const AttributedString& storage)
{
    return misc::utf8::fromUtf16(readableCopy(storage).string());
}
} // namespace

std::string Terminal::readableContents() const
{
    requireMainThread("Terminal::readableContents");
    return readableText(*shownEngine().storage());
}

std::string Terminal::readablePrimaryContents() const { return readableText(*primaryEngine_->storage()); }

std::string Terminal::readableAlternateContents() const { return readableText(*alternateEngine_->storage()); }

Font Terminal::currentFont() const
{
    requireMainThread("Terminal::currentFont");
    return shownEngine().storage()->textFont;
}

Terminal::Cursor Terminal::cursor() const
{
    requireMainThread("Terminal::cursor");
    return cursor_;
}

winsize Terminal::gridSize() const
{
    requireMainThread("Terminal::gridSize");
    return gridSize_;
}

bool Terminal::usingAlternateScreenBuffer() const
{
    requireMainThread("Terminal::usingAlternateScreenBuffer");
    return usingAlternateScreenBuffer_;
}

// --- From the view -------------------------------------------------------------------------------------

void Terminal::cathodeDidChangeGridSize(winsize size)
{
    requireMainThread("Terminal::cathodeDidChangeGridSize");
    if (size == gridSize_)
        return;
    feed({Token::cathodeChangeGridSize(size)});
    gridSize_ = size;
    if (auto d = delegate())
        d->terminalDidChangeGridSize(*this, size);
}

void Terminal::cathodeDidShow()
{
    requireMainThread("Terminal::cathodeDidShow");
    shown_.store(true, std::memory_order_relaxed);
    // At the head of the main queue, not inside the toolkit's show handling.
    dispatch::Queue::main().async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->commitWaiting();
    });
}

void Terminal::resetLastRingTimestamp()
{
    requireMainThread("Terminal::resetLastRingTimestamp");
    // Every key's release asks this: an idle running queue takes it here rather than wake a thread while
    // the key's echo is on its way.
    auto reset = [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->lastRingTimestamp_.reset();
    };
    if (!runningQueue_->runIfIdle(reset))
        runningQueue_->async(std::move(reset));
}

} // namespace vavudud
