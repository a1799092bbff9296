#pragma once

#include <QImage>
#include <QWidget>

// A picture box: a persistent drawing surface with a white background. Drawing goes into its canvas
// (which keeps what was drawn until it is cleared), and a paint event only shows the canvas.
class SweeperPicture final : public QWidget
{
    Q_OBJECT
public:
    explicit SweeperPicture(QWidget *parent = nullptr);

    QImage &canvas() { return m_canvas; }
    const QImage &canvas() const { return m_canvas; }
    QColor backgroundColor() const { return Qt::white; }
    QColor foregroundColor() const;
    // Fills the canvas with the background colour.
    void clear();
    void setBorderVisible(bool visible);
    bool borderVisible() const { return m_border; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QImage m_canvas;
    bool m_border = true;
};
