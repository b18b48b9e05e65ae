// The framework's images: GdkPixbufs of at most 4096 pixels a side, made from RGBA pixels, from
// the bytes of an image file or from a file's path.
#include "shell/framework_resources_impl.hpp"

#include <fmt/format.h>

namespace zub::shell {

// Takes over the caller's reference: a refused pixbuf is released here, an accepted one belongs to
// the table until its rid is closed. Null is an ordinary failure, so callers can pass on what a
// decoder gave them.
Result<std::uint32_t> FrameworkResources::Impl::image_from_pixbuf(GdkPixbuf* pixbuf) {
    if (pixbuf == nullptr) return fail("the image could not be read");
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    if (w < 1 || h < 1 || w > kLargestSide || h > kLargestSide) {
        g_object_unref(pixbuf);
        return fail("the image is larger than 4096 pixels a side");
    }
    return add(Image{pixbuf});
}

// The operations that make an image come first and return, as they have no rid yet; all others
// must name an existing image before their name is even looked at.
Result<json> FrameworkResources::Impl::image(std::string_view op, const json& args) {
    if (op == "new") {
        auto rgba = ZUB_TRY(read_bytes(args, "rgba"));
        auto wi = args.find("width"), hi = args.find("height");
        if (wi == args.end() || hi == args.end() || !wi->is_number_integer() || !hi->is_number_integer())
            return fail("invalid args `width`/`height`: expected sizes");
        auto w = wi->get<std::int64_t>(), h = hi->get<std::int64_t>();
        // Checked before the product below, which keeps the arithmetic small: at most 4096 * 4096
        // * 4 = 67108864 bytes, and a row of at most 16384. A 2 × 3 image needs exactly 24 bytes.
        if (w < 1 || h < 1 || w > kLargestSide || h > kLargestSide)
            return fail("the image is larger than 4096 pixels a side");
        if (rgba.size() != static_cast<std::size_t>(w * h * 4))
            return fail("rgba holds another number of pixels than width × height");
        // The bytes are copied, and the pixbuf holds its own reference to the copy, so both rgba
        // and this reference may go afterwards.
        GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                                      static_cast<int>(h), static_cast<int>(w * 4));
        g_bytes_unref(bytes);
        return json(ZUB_TRY(image_from_pixbuf(pixbuf)));
    }
    if (op == "from_bytes") {
        auto bytes = ZUB_TRY(read_bytes(args, "bytes"));
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        bool too_large = false;
        // The size is known before the pixels are decoded: a huge image never gets its buffer.
        g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                             if (w > kLargestSide || h > kLargestSide) {
                                 *static_cast<bool*>(data) = true;
                                 // The loader goes on decoding after this handler, so it is given
                                 // a one-pixel target; the flag makes the result an error later.
                                 gdk_pixbuf_loader_set_size(l, 1, 1);
                             }
                         }),
                         &too_large);
        bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) != FALSE;
        // Closing ends the decoding and can itself fail, for instance on a file cut short, so both
        // results count.
        bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
        GdkPixbuf* pixbuf = written && closed && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        // The pixbuf belongs to the loader; without a reference of our own it would go with it.
        if (pixbuf != nullptr) g_object_ref(pixbuf);
        g_object_unref(loader);
        if (too_large) return fail("the image is larger than 4096 pixels a side");
        return json(ZUB_TRY(image_from_pixbuf(pixbuf)));
    }
    if (op == "from_path") {
        auto path = ZUB_TRY(read_text(args, "path"));
        int w = 0, h = 0;
        // Reads the size without decoding the pixels; image_from_pixbuf checks it again on the
        // decoded image.
        if (gdk_pixbuf_get_file_info(path.c_str(), &w, &h) == nullptr) return fail("the image could not be read");
        if (w > kLargestSide || h > kLargestSide) return fail("the image is larger than 4096 pixels a side");
        return json(ZUB_TRY(image_from_pixbuf(gdk_pixbuf_new_from_file(path.c_str(), nullptr))));
    }
    auto* image = ZUB_TRY(get<Image>(ZUB_TRY(read_rid(args))));
    int w = gdk_pixbuf_get_width(image->pixbuf), h = gdk_pixbuf_get_height(image->pixbuf);
    if (op == "size") return json{{"width", w}, {"height", h}};
    if (op == "rgba") {
        // This makes a new pixbuf even if the image has alpha already, so the stored one stays as
        // it is and the copy is always released. Pixels without alpha become opaque.
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(image->pixbuf, FALSE, 0, 0, 0);
        int stride = gdk_pixbuf_get_rowstride(with_alpha);
        const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
        json out = json::array();
        // Rows may be padded, so each starts at y * stride, while only its w * 4 bytes are sent.
        // The result has the layout that "new" takes as rgba.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * 4; ++x) out.push_back(pixels[y * stride + x]);
        g_object_unref(with_alpha);
        return out;
    }
    return fail(fmt::format("Command plugin:image|{} not found", op));
}

}  // namespace zub::shell
