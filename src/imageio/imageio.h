// TImageIO: the single-image I/O component. Loads one image into its attached bitmap and saves it,
// choosing the codec by format id, by content or by extension.
#pragma once

#include <string>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imageio/params.h"

namespace vellumor {

class TImageIO : public TIOParamsOwner {
public:
    TImageIO();
    explicit TImageIO(TIEBitmap* attached);
    ~TImageIO() override;
    TImageIO(const TImageIO&) = delete;
    TImageIO& operator=(const TImageIO&) = delete;

    // The bitmap that loads fill and saves read (not owned); null: loads do nothing.
    void SetAttachedIEBitmap(TIEBitmap* bmp) { bitmap_ = bmp; }
    TIEBitmap* AttachedIEBitmap() const { return bitmap_; }

    TIOParamsVals& Params() { return params_; }
    const TIOParamsVals& Params() const { return params_; }

    bool Aborting = false;
    TIEProgressEvent OnProgress;
    TIEFinishWorkEvent OnFinishWork;
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    bool NativePixelFormat = false;
    bool StreamHeaders = false;
    TIEDitherMethod DefaultDitherMethod = ieThreshold;
    // Called with the new resolution after loads (the attached view follows it).
    std::function<void(int dpiX, int dpiY)> OnDpiChanged;

    // Load by extension / by format id / by content (extension when the content says nothing).
    void LoadFromFile(const std::string& fileName);
    void LoadFromFileFormat(const std::string& fileName, int formatId);
    void LoadFromFileAuto(const std::string& fileName);
    // Load from a stream with the codec of a format id (the common loader steps).
    void LoadFromStreamFormat(TStream& stream, int formatId);
    // Save by extension.
    void SaveToFile(const std::string& fileName);
    // Save to a stream with the codec of a format id.
    void SaveToStreamFormat(TStream& stream, int formatId);

    // TIOParamsOwner
    const TIEBitmap* OwnerBitmap() const override { return bitmap_; }
    void OwnerDpiChanged(int dpiX, int dpiY) override;

    void DoFinishWork();

private:
    TIEBitmap* bitmap_ = nullptr;
    TIOParamsVals params_;
};

} // namespace vellumor
