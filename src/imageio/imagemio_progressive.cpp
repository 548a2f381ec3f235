/*
 * Loads a multipage TIFF in two halves that meet at a bounded queue: a worker thread reads and
 * checks page records, and the owner's thread turns them into list entries. The constructor
 * handles page 0 itself, reserves places for the later pages, known by their image stamps, and
 * then starts the worker. Deliver takes what is queued and fills the places; WaitAll repeats it
 * until the load has finished. The queue, workerDone_ and cancel_ are shared under mutex_, while
 * the list, places_ and finished_ belong to the owner's thread. Finish ends a completed or failed
 * load, Cancel ends one early without calling DoFinishWork.
 */
#include "imageio/imagemio_progressive.h"

#include <algorithm>
#include <cmath>

#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

#include "codecs/tiff/tiff.h"

namespace vellumor {

namespace {
// Pages waiting for the owner's thread; the worker waits when this many are queued.
constexpr size_t kMaxQueued = 64;
} // namespace

TIEProgressiveLoad::TIEProgressiveLoad(TImageMIO& mio, const std::string& fileName)
    : mio_(mio), fileName_(fileName), chain_(std::make_shared<TTIFFChainIndex>()),
      nativePixelFormat_(mio.NativePixelFormat), memoryLimit_(mio.ReferenceLoadLimit()) {
    TImageMView* view = mio_.AttachedMView();
    TBlockReadStream opened(fileName_); // says why when the file cannot be opened
    // Held open from before anything is read: pages are read from what was opened, and a change made
    // to it later is noticed.
    file_ = TIESourceHandle::Open(fileName_);
    if (!file_) throw EFOpenError("Cannot open file \"" + fileName_ + "\"");
    TBlockReadStream fs(file_->Descriptor(), fileName_);
    mio_.Aborting = false;
    mio_.AbortReason.clear();
    if (!view) {
        finished_ = true;
        return;
    }
    const int sel = view->SelectedImage();
    // The insertion point is the selected page, or the end when nothing is selected: with 5 pages
    // listed and page 2 selected it is 2, with no selection it is 5.
    firstPos_ = sel >= 0 && sel < view->GetImageCount() ? sel : view->GetImageCount();
    Decoded first;
    int numi = 0;
    const bool indexed = TIFFIndexChain(fs, false, *chain_) && !chain_->Directories.empty();
    const bool ok = indexed && IEReadTIFFPageRecord(fs, *chain_, 0, nativePixelFormat_, first.params, numi, mio_.AbortReason,
                                                         &first.format);
    pageCount_ = numi;
    memoryUsed_ = ok ? IEDecodedBytes(first.params.WIDTH, first.params.HEIGHT, first.format) : 0;
    if (ok && numi > 0 && memoryLimit_ > 0 && memoryUsed_ > memoryLimit_) {
        mio_.Aborting = true;
        mio_.AbortReason = IEMemoryLimitReason(0, numi, memoryLimit_);
        Finish();
        return;
    }
    if (!ok || numi <= 0) {
        mio_.Aborting = !ok;
        Finish();
        return;
    }
    first.index = 0;
    queue_.push_back(std::move(first));
    // Page 0 takes the same route as the others. places_ is still empty here, so Deliver inserts
    // it, and for a one-page document it also finishes the load.
    Deliver();
    // Every other page gets its place now, after the first, with the size its directory gives.
    places_.assign(static_cast<size_t>(pageCount_), 0);
    // When the counts differ no places are made: the entries stay 0 and Deliver inserts the pages
    // as they arrive.
    if (static_cast<int>(chain_->Directories.size()) == pageCount_) {
        TTIFFEnv env;
        env.Stream = &fs;
        env.IntelOrder = chain_->IntelOrder;
        for (int k = 1; k < pageCount_; ++k) {
            const int pos = std::min(firstPos_ + k, view->GetImageCount());
            view->InsertImageEx(pos);
            if (TIFFLoadDirectory(chain_->Directories[static_cast<size_t>(k)], env))
                view->SetPendingSize(pos, static_cast<int>(TIFFReadSingleValDef(env, tagImageWidth, 0)),
                                     static_cast<int>(TIFFReadSingleValDef(env, tagImageLength, 0)));
            places_[static_cast<size_t>(k)] = view->ImageStamp(pos);
        }
    }
    // Started last, once chain_, pageCount_ and memoryUsed_ are settled, because the worker uses
    // them without the lock.
    if (pageCount_ > 1 && !finished_) worker_ = std::thread([this] { Work(); });
    else if (!finished_) Finish();
}

// The owner may already be gone: only the worker is stopped.
TIEProgressiveLoad::~TIEProgressiveLoad() {
    StopWorker();
    finished_ = true;
}

void TIEProgressiveLoad::StopWorker() {
    {
        // Set under the mutex so that a worker between its test and its wait cannot miss the
        // wake-up. The join below needs the mutex free, as the worker locks it once more on its
        // way out.
        std::lock_guard lock(mutex_);
        cancel_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void TIEProgressiveLoad::Cancel() {
    StopWorker();
    // Page 0 has no place of its own and delivered pages have theirs zeroed, so this removes just
    // the places still waiting, including those of pages queued but not delivered.
    if (!finished_) RemovePending(1);
    finished_ = true;
}

void TIEProgressiveLoad::RemovePending(int from) {
    TImageMView* view = mio_.AttachedMView();
    if (!view) return;
    // Backwards, so that a removal does not shift the earlier places and firstPos_ + k stays a
    // good hint for them.
    for (int k = static_cast<int>(places_.size()) - 1; k >= from; --k) {
        uint64_t& place = places_[static_cast<size_t>(k)];
        if (place == 0) continue;
        const int pos = view->FindImageStamp(place, firstPos_ + k);
        if (pos >= 0) view->DeleteImage(pos);
        place = 0;
    }
}

void TIEProgressiveLoad::Work() {
    try {
        TBlockReadStream fs(file_->Descriptor(), fileName_);
        // The directories found when the load began serve every page.
        for (int k = 1; k < pageCount_; ++k) {
            Decoded d;
            d.index = k;
            int numi = 0;
            d.failed = !IEReadTIFFPageRecord(fs, *chain_, k, nativePixelFormat_, d.params, numi, d.reason, &d.format);
            if (!d.failed) memoryUsed_ += IEDecodedBytes(d.params.WIDTH, d.params.HEIGHT, d.format);
            if (!d.failed && memoryLimit_ > 0 && memoryUsed_ > memoryLimit_) {
                // The pages so far stay; this one and the rest are not kept.
                d.failed = d.overLimit = true;
            }
            const bool failed = d.failed;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return cancel_ || queue_.size() < kMaxQueued; });
                if (cancel_) break;
                queue_.push_back(std::move(d));
            }
            cv_.notify_all();
            if (failed) break;
        }
    } catch (const EStreamError&) {
        // The index stays 0 and the reason empty, so Deliver removes every remaining place and
        // leaves AbortReason as it is.
        std::lock_guard lock(mutex_);
        Decoded d;
        d.failed = true;
        queue_.push_back(std::move(d));
    }
    {
        // Set after the last push, so workerDone_ together with an empty queue means that nothing
        // more will come.
        std::lock_guard lock(mutex_);
        workerDone_ = true;
    }
    cv_.notify_all();
}

int TIEProgressiveLoad::Deliver() {
    if (finished_) return 0;
    std::deque<Decoded> batch;
    bool done;
    {
        // The whole queue is taken in one swap, so the list and its handlers are worked on without
        // the lock while the worker refills it.
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        done = workerDone_;
    }
    cv_.notify_all();
    TImageMView* view = mio_.AttachedMView();
    int added = 0;
    for (auto& d : batch) {
        if (d.failed || !view) {
            // A page that cannot be read ends the document there; the pages before it stay.
            mio_.Aborting = true;
            if (d.overLimit) mio_.AbortReason = IEMemoryLimitReason(delivered_, pageCount_, memoryLimit_);
            else if (!d.reason.empty()) mio_.AbortReason = "page " + std::to_string(d.index + 1) + ": " + d.reason;
            StopWorker();
            RemovePending(d.index);
            Finish();
            return added;
        }
        int pos;
        const uint64_t place = d.index < static_cast<int>(places_.size()) ? places_[static_cast<size_t>(d.index)] : 0;
        if (place != 0) {
            pos = view->FindImageStamp(place, firstPos_ + d.index);
            // Cleared before the page is filled, so RemovePending cannot delete a page that has
            // arrived.
            places_[static_cast<size_t>(d.index)] = 0;
            // A deleted page still counts as delivered, so that delivered_ can reach pageCount_.
            if (pos < 0) {
                // Its place was deleted while it was being read.
                ++delivered_;
                continue;
            }
        } else {
            pos = std::min(firstPos_ + d.index, view->GetImageCount());
            view->InsertImageEx(pos);
        }
        if (TIOParamsVals* rec = mio_.GetParams(pos)) {
            rec->Assign(d.params);
            TImageMIO::CheckDPI(*rec);
            rec->SetImageIndex(pos);
            rec->FILETYPE = ioTIFF;
            rec->FILENAME = fileName_;
        }
        const TIOParamsVals* rec = mio_.GetParams(pos);
        auto page = std::make_shared<TIETIFFFilePage>(file_, chain_, d.index, d.params.WIDTH, d.params.HEIGHT,
                                                      d.format, nativePixelFormat_);
        view->SetImageStored(pos, std::move(page),
                             TIEPageSource{file_->File(), d.index, rec ? IEStoredPageParams(*rec) : 0});
        view->SetImageDelayTime(pos, 100);
        ++delivered_;
        ++added;
        if (mio_.OnProgress) mio_.OnProgress(&mio_, static_cast<int>(std::trunc(d.index * (100.0 / pageCount_))));
    }
    bool queueEmpty;
    {
        std::lock_guard lock(mutex_);
        queueEmpty = queue_.empty();
    }
    // done was read together with the batch; if the worker finished after that, a later Deliver
    // sees it.
    if (delivered_ >= pageCount_ || (done && queueEmpty)) Finish();
    return added;
}

void TIEProgressiveLoad::WaitAll() {
    while (!finished_) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !queue_.empty() || workerDone_ || cancel_; });
        }
        Deliver();
    }
}

void TIEProgressiveLoad::Finish() {
    if (finished_) return;
    // Set before the callbacks, so a handler that calls Deliver gets 0 and DoFinishWork runs once.
    finished_ = true;
    StopWorker();
    if (TImageMView* view = mio_.AttachedMView()) view->Update();
    mio_.DoFinishWork();
}

} // namespace vellumor
