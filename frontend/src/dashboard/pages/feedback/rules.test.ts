import { describe, expect, it } from "vitest";
import { imageExtension, storagePath } from "./rules";

describe("stored image names", () => {
  it.each([
    ["image/png", "png"],
    ["image/jpeg", "jpg"],
    ["IMAGE/JPEG", "jpg"],
    ["image/svg+xml", "svg"],
    ["image/webp; q=1", "webp"],
    ["image/x-portable-pixmap", "x-portable-pixmap"],
    ["image/../../x", "x"],
    ["image/", "img"],
    ["", "img"],
  ])("%s -> .%s", (type, ext) => {
    expect(imageExtension(type)).toBe(ext);
  });

  it.each([
    ["u-1", "u-1/17-2.png"],
    ["../../admin", "..%2F..%2Fadmin/17-2.png"],
    ["a?b#c d", "a%3Fb%23c%20d/17-2.png"],
    ["%2e%2e", "%252e%252e/17-2.png"],
  ])("user %s", (id, path) => {
    expect(storagePath(id, 17, 2, "image/png")).toBe(path);
  });

  it.each(["", ".", ".."])("refuses the user id %j", (id) => {
    expect(() => storagePath(id, 17, 0, "image/png")).toThrow("Invalid path segment");
  });
});
