export const PRODUCT_NAME = "Quillory Streamer";
