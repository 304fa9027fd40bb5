/*
 * Adapts the video process's Model to the PanelModel interface that the views use. It holds no
 * state of its own: calls are passed to the model or its capture object, and the model's change
 * signals are passed on as the panel's own.
 */
#include "app/ui/ModelPanel.h"

#include "app/video/Model.h"

namespace mistvane::ui {

// Passing the model as parent does two jobs: it ties the panel's lifetime to the model, and it
// lets of() find the panel again among the model's children.
ModelPanel::ModelPanel(Model& model) : PanelModel(&model), model_(model) {
    connect(&model, &Model::layoutChanged, this, &PanelModel::layoutChanged);
    connect(&model, &Model::choosingChanged, this, &PanelModel::choosingChanged);
    connect(&model, &Model::statusChanged, this, &PanelModel::statusChanged);
    connect(&model, &Model::camerasChanged, this, &PanelModel::camerasChanged);
    connect(&model, &Model::noticeChanged, this, &PanelModel::noticeChanged);
}

PanelModel* ModelPanel::of(QObject* object) {
    if (auto* panel = qobject_cast<PanelModel*>(object)) {
        return panel;
    }
    // Neither a PanelModel nor a Model, null included, gives null, which callers must expect.
    auto* model = qobject_cast<Model*>(object);
    if (!model) {
        return nullptr;
    }
    // Reusing the child keeps one set of forwarded signals per model; a new panel on each call
    // would pile up until the model is destroyed.
    if (auto* existing = model->findChild<ModelPanel*>(QString(), Qt::FindDirectChildrenOnly)) {
        return existing;
    }
    return new ModelPanel(*model);
}

Layout ModelPanel::layout() const {
    return model_.layout();
}

void ModelPanel::setLayout(const Layout& layout) {
    model_.setLayout(layout);
}

bool ModelPanel::choosing() const {
    return model_.choosing();
}

void ModelPanel::setChoosing(bool choosing) {
    model_.setChoosing(choosing);
}

std::string ModelPanel::status() const {
    return model_.status();
}

std::string ModelPanel::notice() const {
    return model_.notice();
}

std::vector<CameraChoice> ModelPanel::cameraChoices() const {
    std::vector<CameraChoice> choices;
    // Keeps the model's order and copies only the name and identifier, so views never hold the
    // camera objects.
    for (const auto& camera : model_.cameras()) {
        choices.push_back({camera->localizedName(), camera->uniqueID()});
    }
    return choices;
}

void ModelPanel::refresh() {
    model_.refresh();
}

Point ModelPanel::resizeAnchor(const Layout& layout) const {
    return model_.capture().resizeAnchor(layout);
}

std::shared_ptr<PreviewLayer> ModelPanel::layerForPreview() {
    return model_.capture().layerForPreview();
}

}  // namespace mistvane::ui
