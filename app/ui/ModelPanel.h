#pragma once

#include "app/ui/PanelModel.h"

namespace mistvane {

class Model;

namespace ui {

// The video process's model as the views see it. Lives as a child of the model, so it goes
// when the model goes.
class ModelPanel : public PanelModel {
    Q_OBJECT

  public:
    explicit ModelPanel(Model& model);

    // What the views bind to for `object`: the object itself when it is a PanelModel, the
    // model's one ModelPanel (made on first use) when it is the video process's model, else
    // nothing.
    static PanelModel* of(QObject* object);

    Layout layout() const override;
    void setLayout(const Layout& layout) override;
    bool choosing() const override;
    void setChoosing(bool choosing) override;
    std::string status() const override;
    std::string notice() const override;
    std::vector<CameraChoice> cameraChoices() const override;
    void refresh() override;
    Point resizeAnchor(const Layout& layout) const override;
    std::shared_ptr<PreviewLayer> layerForPreview() override;

  private:
    Model& model_;
};

}  // namespace ui
}  // namespace mistvane
