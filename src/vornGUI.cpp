// Viewer window.
#include "vornGUI.h"

#include "vornClock.h"

VornGUI::VornGUI(unsigned int w, unsigned int h, const char* l)
    : Fl_Double_Window((int)w, (int)h, l), width(w), height(h), m_image(nullptr), draws(0)
{
    Fl::visual(FL_RGB);
    // Built while this window is the current group, so the window owns it.
    m_bMain = new Fl_Box(0, 0, (int)w, (int)h);
    m_bMain->box(FL_FLAT_BOX);
}

VornGUI::~VornGUI()
{
    delete m_image;
}

void VornGUI::show_gui()
{
    show();
}

void VornGUI::draw()
{
    Fl_Double_Window::draw();
    ++draws;
}

bool VornGUI::wait_drawn(double max_s)
{
    const unsigned long before = draws;
    const double end = vorn_now_s() + max_s;
    for (;;) {
        if (draws != before)
            return true;
        double left = end - vorn_now_s();
        if (left <= 0)
            return false;
        Fl::wait(left < 0.05 ? left : 0.05);
    }
}

bool VornGUI::image_show(unsigned char* image, unsigned int w, unsigned int h, unsigned int channel)
{
    if (channel != 1 && channel != 3)
        return false;
    // The toolkit keeps a drawable copy made at the first draw, so new
    // pixels need a new image object.
    delete m_image;
    m_image = new Fl_RGB_Image(image, (int)w, (int)h, (int)channel, 0);
    m_bMain->image(m_image);
    m_bMain->redraw();
    return true;
}
